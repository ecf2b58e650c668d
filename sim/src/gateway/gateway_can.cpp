// The gateway simulator's CAN side: its thread and SYNC timer, the TX-FIFO, SDO client and node
// supervision on the virtual bus, and what goes out to the bus.

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <utility>

#include "gateway_shared.hpp"
#include "scratch.hpp"
#include "sim/drive_sim.hpp"

namespace sim {
using namespace gateway_detail;

namespace {

constexpr std::uint32_t kAbortBusy = 0x0504'0005;
constexpr std::size_t kTxFifoSlots = 128;
constexpr std::size_t kBatchFrames = 23;

// The LSS answers (0x7E4) to the request this thread is sending right now: the bus delivers on the
// sending thread, so they all arrive inside that send.
struct LssWindow {
  const GatewaySim* owner = nullptr;
  std::vector<codec::RawCanFrame>* answers = nullptr;
};
thread_local LssWindow t_lss_window;

std::chrono::microseconds tick_of(const CanSideOptions& o) { return std::max(o.tick_period, std::chrono::microseconds(100)); }
}  // namespace

// ---- the CAN side -------------------------------------------------------------------------------

void GatewaySim::attach_bus(vcan::VirtualBus& bus, CanSideOptions options) {
  auto gate = std::make_shared<Gate>();
  gate->sim = this;
  auto port = bus.attach("gateway-can", [gate](const can_driver::CanFrame& f) {
    GatewaySim* sim = gate->enter();
    if (!sim) return;
    struct Leave {
      Gate& gate;
      ~Leave() { gate.leave(); }
    } leave{*gate};
    GatewaySim& self = *sim;
    Scratch<can_driver::CanFrame> out;
    bool queued;
    {
      std::lock_guard lk(self.m_);
      self.on_bus_frame(f, *out);
      self.queue_bus(*out);
      self.kick_can();
      queued = self.write_queued();
    }
    if (queued) self.wake();
    self.send_bus();
  });
  {
    std::lock_guard lk(m_);
    gate_ = gate;
    port_ = std::move(port);
    can_opts_ = options;
    epoch_ = Clock::now();
  }
  can_thread_ = std::thread([this] { can_run(); });
}

void GatewaySim::add_drive(std::shared_ptr<drive::DriveRunner> d) {
  std::uint32_t rate;
  {
    std::lock_guard lk(m_);
    nodes_.erase(d->node_id());
    drives_.push_back(d);
    rate = rate_of(gw_objects_[{0x2100, 0}]);
  }
  d->set_bus_rate(rate);
}

std::uint32_t GatewaySim::can_bitrate() const {
  std::lock_guard lk(m_);
  auto it = gw_objects_.find({0x2100, 0});
  return rate_of(it == gw_objects_.end() ? 0 : it->second);
}

std::size_t GatewaySim::tx_fifo_overflows() const {
  std::lock_guard lk(m_);
  return tx_overflows_;
}

std::size_t GatewaySim::tx_fifo_queued() const {
  std::lock_guard lk(m_);
  return tx_fifo_.size();
}

GatewaySim::TxFifoStats GatewaySim::tx_fifo_stats() const {
  std::lock_guard lk(m_);
  return tx_stats_;
}

void GatewaySim::reset_tx_fifo_stats() {
  std::lock_guard lk(m_);
  tx_stats_ = {};
}

std::map<std::uint8_t, GatewaySim::NodeCounters> GatewaySim::node_counters() const {
  std::lock_guard lk(m_);
  return node_counters_;
}

std::string GatewaySim::counters_report() const {
  std::map<std::uint8_t, NodeCounters> nodes;
  TxFifoStats stats;
  std::size_t overflows;
  {
    std::lock_guard lk(m_);
    nodes = node_counters_;
    for (const auto& d : drives_)
      if (d->node_id() != drive::kUnconfigured) nodes.try_emplace(d->node_id());
    stats = tx_stats_;
    overflows = tx_overflows_;
  }
  std::string out = fmt::format("SYNC: {} sent, {} found the TX-FIFO empty; TX-FIFO: peak {} of {}, {} frames lost to a full FIFO\n",
                                stats.syncs, stats.empty_syncs, stats.peak, kTxFifoSlots, overflows);
  for (const auto& [node, c] : nodes)
    out += fmt::format("node {}: {} frames from it, {} to it, {} lost to a full TX-FIFO, {} empty SYNC periods\n", node,
                       c.from_node, c.to_node, c.overflows, c.empty_syncs);
  return out;
}

void GatewaySim::count_sync_released(const std::bitset<128>& released) {
  if (released.any())
    for (std::uint8_t node = 0; node < released.size(); ++node)
      if (released[node]) gap_syncs_.try_emplace(node, 0);
  for (auto& [node, gap] : gap_syncs_) {
    if (!released[node]) {
      ++gap;
      continue;
    }
    // The SYNCs since its previous frame that carried none of its frames were gaps in its stream;
    // the ones after its last frame are not (the stream ended).
    node_counters_[node].empty_syncs += gap;
    gap = 0;
  }
}

bool GatewaySim::on_can(std::uint8_t node) const { return port_ && node != 0 && !nodes_.contains(node); }

void GatewaySim::queue_bus(BusOut& frames) {
  bus_line_.insert(bus_line_.end(), frames.begin(), frames.end());
  frames.clear();
}

void GatewaySim::send_bus() {
  std::unique_lock lk(m_);
  // A frame sent here may come back into this simulator on the same thread (an answer): what
  // that queues goes out after it, from this loop.
  if (bus_sending_) return;
  bus_sending_ = true;
  while (!bus_line_.empty()) {
    const can_driver::CanFrame f = bus_line_.front();
    bus_line_.pop_front();
    const std::shared_ptr<vcan::Port> port = port_;
    if (!port) continue;
    lk.unlock();
    send_one(*port, f);
    lk.lock();
  }
  bus_sending_ = false;
}

void GatewaySim::send_one(vcan::Port& port, const can_driver::CanFrame& f) {
  if (f.id().is_extended() || f.id().value() != 0x7E5) {
    (void)port.send(f);
    return;
  }
  // Slaves answer on the sending thread, so every answer to this request arrives inside the send.
  // Identical answers merge into one frame as on a real bus; differing ones collide and none gets
  // through.
  std::vector<codec::RawCanFrame> answers;
  const LssWindow outer = std::exchange(t_lss_window, LssWindow{this, &answers});
  (void)port.send(f);
  t_lss_window = outer;
  if (!answers.empty() &&
      std::all_of(answers.begin(), answers.end(), [&](const auto& x) { return x.data == answers[0].data; })) {
    std::uint8_t pl[codec::kRawCanFrameSize];
    answers[0].write_to(pl);
    std::lock_guard lk(m_);
    enqueue(codec::encode_frame(codec::cmd::kCanFrame, 0, std::span(pl)));
  }
  wake();
}

std::uint32_t GatewaySim::timestamp_us(Clock::time_point t) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) + can_opts_.timestamp_offset_us);
}

void GatewaySim::reset_can_side() {
  sdo_.reset();
  heartbeats_.clear();
  for (const auto& f : tx_fifo_) drop_can(f, Dropped::Why::Reset);
  tx_fifo_.clear();
  batch_.clear();
  next_sync_.reset();
}

bool GatewaySim::start_can_sdo(const codec::RawFrame& f, BusOut& bus_out) {
  const auto& p = f.payload;
  SdoJob job;
  job.cmd = f.cmd;
  job.node = f.seq;
  std::array<std::uint8_t, 8> req{};
  if (f.cmd == codec::cmd::kSdoUpload) {
    if (p.size() < 8) return false;
    job.index = codec::get_u16(p.data() + 1);
    job.sub = p[3];
  } else {
    if (p.size() < (f.cmd == codec::cmd::kSdoRead ? 3u : 8u)) return false;
    job.index = codec::get_u16(p.data());
    job.sub = p[2];
  }
  if (sdo_) {
    // One transfer at a time.
    drop_host(f, Dropped::Why::Busy);
    reply_sdo({kAbortBusy, job.index, job.node, job.sub, codec::kSdoStatusAbort});
    return false;
  }
  req[1] = static_cast<std::uint8_t>(job.index);
  req[2] = static_cast<std::uint8_t>(job.index >> 8);
  req[3] = job.sub;
  if (f.cmd == codec::cmd::kSdoWrite) {
    const std::uint8_t size = std::clamp<std::uint8_t>(p[3], 1, 4);
    job.value = codec::get_u32(p.data() + 4);
    req[0] = static_cast<std::uint8_t>(0x23 | ((4 - size) << 2));
    for (int i = 0; i < size; ++i) req[4 + i] = static_cast<std::uint8_t>(job.value >> (8 * i));
  } else {
    req[0] = 0x40;
  }
  job.deadline = Clock::now() + can_opts_.sdo_timeout;
  sdo_ = job;
  bus_out.push_back(bus_frame(0x600u + job.node, req));
  return true;
}

void GatewaySim::finish_sdo(std::uint8_t status, std::uint32_t value) {
  reply_sdo({value, sdo_->index, sdo_->node, sdo_->sub, status});
  sdo_.reset();
}

void GatewaySim::on_sdo_reply(std::span<const std::uint8_t> d, BusOut& bus_out) {
  if (d.size() < 8) return;
  SdoJob& job = *sdo_;
  const std::uint8_t scs = d[0] >> 5;
  const bool same_object = codec::get_u16(d.data() + 1) == job.index && d[3] == job.sub;
  const bool upload = job.cmd == codec::cmd::kSdoUpload;
  auto send_data = [&](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    Bytes pl;
    codec::put_u32(pl, offset);
    pl.insert(pl.end(), bytes.begin(), bytes.end());
    reply(codec::encode_frame(codec::cmd::kUploadData, job.node, pl), std::nullopt);
  };
  if (scs == 4) {
    if (same_object) finish_sdo(codec::kSdoStatusAbort, codec::get_u32(d.data() + 4));
    return;
  }
  if (job.cmd == codec::cmd::kSdoWrite) {
    if (scs != 3 || !same_object) return;
    if (job.index == 0x1017 && job.sub == 0)
      if (auto it = heartbeats_.find(job.node); it != heartbeats_.end()) {
        // The new producer time is the period, or a longer one would read as a loss.
        auto& hb = it->second;
        const auto ms = job.value & 0xFFFF;
        hb.period = ms ? std::optional(Clock::duration(std::chrono::milliseconds(ms))) : std::nullopt;
        hb.written = hb.period;
        hb.last = Clock::now();
        hb.last_beat.reset();
        if (ms == 0) hb.state.reset();  // it stops beating: no loss to report
      }
    finish_sdo(codec::kSdoStatusOk, job.value);
    return;
  }
  if (scs == 2 && same_object && job.data.empty() && job.total == 0) {
    if (d[0] & 0x02) {  // expedited
      const std::size_t n = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4;
      const auto bytes = d.subspan(4, n);
      if (upload) {
        Bytes start{0};
        codec::put_u32(start, static_cast<std::uint32_t>(n));
        reply(codec::encode_frame(codec::cmd::kUploadStart, job.node, start), std::nullopt);
        send_data(0, bytes);
        finish_sdo(codec::kSdoStatusOk, static_cast<std::uint32_t>(n));
      } else {
        finish_sdo(codec::kSdoStatusOk, le_value(Bytes(bytes.begin(), bytes.end())));
      }
      return;
    }
    job.total = codec::get_u32(d.data() + 4);
    if (upload) {
      Bytes start{0};
      codec::put_u32(start, job.total);
      reply(codec::encode_frame(codec::cmd::kUploadStart, job.node, start), std::nullopt);
    }
    job.toggle = false;
    job.deadline = Clock::now() + can_opts_.sdo_timeout;
    const std::uint8_t seg[8] = {0x60};
    bus_out.push_back(bus_frame(0x600u + job.node, seg));
    return;
  }
  if (scs == 0 && job.total > 0) {
    if (((d[0] & 0x10) != 0) != job.toggle) return;
    const std::size_t n = 7 - ((d[0] >> 1) & 7);
    const auto bytes = d.subspan(1, n);
    const auto offset = static_cast<std::uint32_t>(job.data.size());
    job.data.insert(job.data.end(), bytes.begin(), bytes.end());
    if (upload) send_data(offset, bytes);
    if (d[0] & 0x01) {
      finish_sdo(codec::kSdoStatusOk, upload ? static_cast<std::uint32_t>(job.data.size()) : le_value(job.data));
      return;
    }
    job.toggle = !job.toggle;
    job.deadline = Clock::now() + can_opts_.sdo_timeout;
    const std::uint8_t seg[8] = {static_cast<std::uint8_t>(0x60 | (job.toggle ? 0x10 : 0))};
    bus_out.push_back(bus_frame(0x600u + job.node, seg));
  }
}

void GatewaySim::on_bus_frame(const can_driver::CanFrame& f, BusOut& bus_out) {
  if (f.id().is_extended() || master_ < 0) return;
  const std::uint32_t id = f.id().value();
  const auto d = f.data();
  const auto now = Clock::now();
  const auto node = static_cast<std::uint8_t>(id & 0x7F);
  if (node != 0) ++node_counters_[node].from_node;
  auto node_event = [&](std::uint8_t kind, std::uint16_t data) {
    Bytes e{kind};
    codec::put_u16(e, data);
    enqueue(codec::encode_frame(codec::cmd::kNodeEvent, node, e), reply_delay_);
  };
  if (sdo_ && id == 0x580u + sdo_->node) return on_sdo_reply(d, bus_out);
  if ((id & ~0x7Fu) == 0x700 && node != 0 && !d.empty()) {
    auto& hb = heartbeats_[node];
    if (d[0] == 0) {
      // A node may send its first heartbeat right after its boot-up: that gap is no period.
      hb = Heartbeat{.last = now, .state = 0x7F};
      node_event(codec::node_event::kBootUp, 0);
      return;
    }
    if (hb.last_beat) hb.period = now - *hb.last_beat;
    hb.last_beat = now;
    hb.last = now;
    hb.beating = true;
    // The first beat after a loss is always reported: it ends the loss.
    const bool changed = hb.state != d[0] || hb.lost;
    hb.lost = false;
    hb.state = d[0];
    if (changed || !can_opts_.nmt_change_only) node_event(codec::node_event::kNmtState, d[0]);
    return;
  }
  if ((id & ~0x7Fu) == 0x080 && node != 0 && d.size() >= 2) {
    node_event(codec::node_event::kEmergency, static_cast<std::uint16_t>(d[0] | d[1] << 8));
    return;
  }
  std::array<std::uint8_t, 8> data{};
  std::copy(d.begin(), d.end(), data.begin());
  codec::RawCanFrame raw(id, static_cast<std::uint8_t>(d.size()), data);
  raw.timestamp_us = timestamp_us(now);
  if (id == 0x7E4) {  // LSS answers come one by one
    if (t_lss_window.owner == this) {
      t_lss_window.answers->push_back(raw);
      return;
    }
    std::uint8_t pl[codec::kRawCanFrameSize];
    raw.write_to(pl);
    enqueue(codec::encode_frame(codec::cmd::kCanFrame, 0, std::span(pl)));
    return;
  }
  if (batch_.empty()) {
    // Counted from the CAN thread's tick at or before the first frame: the batch falls due on a tick
    // that a SYNC wakes the thread for anyway, not on one of its own.
    const Clock::duration tick = tick_of(can_opts_);
    batch_start_ = now >= can_grid_ ? can_grid_ + tick * ((now - can_grid_) / tick) : now;
  }
  batch_.push_back(raw);
  if (batch_.size() >= kBatchFrames) flush_batch();
}

std::uint16_t GatewaySim::reported_tx_fifo_level() const {
  if (const int forced = forced_tx_fifo_level_; forced >= 0) return static_cast<std::uint16_t>(forced);
  return static_cast<std::uint16_t>(port_ ? tx_fifo_.size() : tx_fifo_level_);
}

void GatewaySim::flush_batch() {
  if (batch_.empty()) return;
  Bytes p;
  codec::put_u16(p, reported_tx_fifo_level());
  p.resize(2 + batch_.size() * codec::kRawCanFrameSize);
  for (std::size_t i = 0; i < batch_.size(); ++i) batch_[i].write_to(p.data() + 2 + i * codec::kRawCanFrameSize);
  batch_.clear();
  enqueue(codec::encode_frame(codec::cmd::kCanFrames, 0, p));
}

void GatewaySim::host_can_frames(std::vector<codec::RawCanFrame> frames, Clock::time_point now, BusOut& bus_out) {
  const bool sync_runs = gw_objects_[{0x1006, 0}] != 0;
  // The gateway's SYNC timer never waits for this thread: the SYNCs due by now have released their
  // frames before these arrive, however late the CAN thread wakes.
  if (sync_runs) release_due_syncs(now, bus_out);
  // SYNC just stopped: what its FIFO still holds goes first, a FIFO keeps the host's order.
  if (!sync_runs) flush_tx_fifo(bus_out);
  for (const auto& r : frames) {
    if (!sync_runs) {
      bus_out.push_back(bus_frame(r.id, r.data_slice()));
      ++node_counters_[static_cast<std::uint8_t>(r.id & 0x7F)].to_node;
    } else if (tx_fifo_.size() >= kTxFifoSlots) {
      drop_can(r, Dropped::Why::TxFifoFull);
      ++tx_overflows_;
      ++node_counters_[static_cast<std::uint8_t>(r.id & 0x7F)].overflows;
    } else {
      tx_fifo_.push_back(r);
      tx_stats_.peak = std::max(tx_stats_.peak, tx_fifo_.size());
    }
  }
}

void GatewaySim::release_due_syncs(Clock::time_point now, BusOut& bus_out) {
  const auto period = std::chrono::microseconds(gw_objects_[{0x1006, 0}]);
  if (!next_sync_) next_sync_ = now + period;
  const std::size_t per_sync = std::max<std::uint32_t>(gw_objects_[{0x2101, 0}], 1);
  while (now >= *next_sync_) {
    bus_out.push_back(bus_frame(0x080, {}));
    ++tx_stats_.syncs;
    if (tx_fifo_.empty()) ++tx_stats_.empty_syncs;
    std::bitset<128> released;  // node IDs: no allocation per SYNC
    for (std::size_t i = 0; i < per_sync && !bus_stalled_ && !tx_fifo_.empty(); ++i) {
      bus_out.push_back(bus_frame(tx_fifo_.front().id, tx_fifo_.front().data_slice()));
      const auto node = static_cast<std::uint8_t>(tx_fifo_.front().id & 0x7F);
      ++node_counters_[node].to_node;
      released.set(node);
      tx_fifo_.pop_front();
    }
    count_sync_released(released);
    *next_sync_ += period;
    if (!can_opts_.sync_catch_up && *next_sync_ + 10 * period < now) next_sync_ = now + period;  // fell far behind: no burst
  }
}

void GatewaySim::flush_tx_fifo(BusOut& bus_out) {
  while (!bus_stalled_ && !tx_fifo_.empty()) {
    bus_out.push_back(bus_frame(tx_fifo_.front().id, tx_fifo_.front().data_slice()));
    ++node_counters_[static_cast<std::uint8_t>(tx_fifo_.front().id & 0x7F)].to_node;
    tx_fifo_.pop_front();
  }
}

void GatewaySim::can_tick(Clock::time_point now, BusOut& bus_out) {
  const std::uint32_t period_us = gw_objects_[{0x1006, 0}];
  if (period_us == 0) {
    next_sync_.reset();
    gap_syncs_.clear();  // no SYNC, no stream: a later one starts afresh
    flush_tx_fifo(bus_out);
  } else {
    release_due_syncs(now, bus_out);
  }
  if (sdo_ && now >= sdo_->deadline) {
    bus_out.push_back(sdo_abort_frame(sdo_->node, sdo_->index, sdo_->sub, kAbortTimeout));
    finish_sdo(codec::kSdoStatusTimeout, 0);
  }
  for (auto& [node, hb] : heartbeats_) {
    if (hb.lost || !hb.state || !hb.beating) continue;
    if (now - hb.last < heartbeat_timeout(hb)) continue;
    hb.lost = true;
    hb.last_beat.reset();  // the gap up to the next beat is no period
    // The measured period may have been the short gap of a late beat: kept, it would declare every
    // later beat lost again. Two beats measure it anew.
    hb.period = hb.written;
    Bytes e{codec::node_event::kHeartbeatLost};
    codec::put_u16(e, 0);
    enqueue(codec::encode_frame(codec::cmd::kNodeEvent, node, e), reply_delay_);
  }
  if (!batch_.empty() && now - batch_start_ >= can_opts_.batch_window) flush_batch();
  if (can_opts_.fifo_report_period.count() > 0 && period_us != 0 && now >= next_level_report_) {
    next_level_report_ = now + can_opts_.fifo_report_period;
    Bytes p;
    codec::put_u16(p, reported_tx_fifo_level());
    enqueue(codec::encode_frame(codec::cmd::kCanFrames, 0, p));
  }
}


Clock::duration GatewaySim::heartbeat_timeout(const Heartbeat& hb) const {
  return can_opts_.heartbeat_timeout.count() > 0 ? std::chrono::duration_cast<Clock::duration>(can_opts_.heartbeat_timeout)
                                                 : (hb.period ? 3 * *hb.period : Clock::duration(std::chrono::seconds(3)));
}

Clock::time_point GatewaySim::can_next_due(Clock::time_point now) const {
  auto due = Clock::time_point::max();
  auto at = [&](Clock::time_point t) { due = std::min(due, t); };
  const auto sync = gw_objects_.find({0x1006, 0});
  const bool sync_runs = sync != gw_objects_.end() && sync->second != 0;
  if (!sync_runs) {
    if (next_sync_ || !gap_syncs_.empty() || (!tx_fifo_.empty() && !bus_stalled_)) return now;  // SYNC just stopped
  } else {
    if (!next_sync_) return now;
    at(*next_sync_);
    if (can_opts_.fifo_report_period.count() > 0) at(next_level_report_);
  }
  if (sdo_) at(sdo_->deadline);
  for (const auto& [node, hb] : heartbeats_)
    if (!hb.lost && hb.state && hb.beating) at(hb.last + heartbeat_timeout(hb));
  if (!batch_.empty()) at(batch_start_ + can_opts_.batch_window);
  return due;
}

Clock::time_point GatewaySim::can_slot_for(Clock::time_point due) const {
  const Clock::duration tick = tick_of(can_opts_);
  auto next = can_grid_ + tick;
  if (due == Clock::time_point::max()) return due;
  if (due > next) next += tick * ((due - next + tick - Clock::duration(1)) / tick);
  return next;
}

void GatewaySim::kick_can() {
  if (can_asleep_until_ == Clock::time_point::min()) return;  // awake: its next turn looks anyway
  if (can_slot_for(can_next_due(Clock::now())) >= can_asleep_until_) return;
  can_kicked_ = true;
  can_alarm_.ring();
}

void GatewaySim::can_run() {
  using namespace std::chrono_literals;
  // Ticks keep the tick period's grid, but the ticks with nothing due are slept through: a gateway
  // without SYNC and without traffic costs nothing.
  std::unique_lock lk(m_);
  can_grid_ = Clock::now();
  std::vector<std::uint8_t> buf(4096);
  BusOut out;  // kept from tick to tick: no allocation per tick
  for (;;) {
    can_kicked_ = false;
    const auto next = can_slot_for(can_next_due(Clock::now()));
    can_asleep_until_ = next;
    for (bool due = false; !due && !can_stop_ && !can_kicked_;) {
      const auto mark = can_alarm_.mark();
      lk.unlock();
      due = can_alarm_.sleep_until(mark, next) || (next != Clock::time_point::max() && Clock::now() >= next);
      lk.lock();
    }
    if (can_stop_) return;
    if (can_kicked_) continue;  // something came due sooner: look again
    // A gateway's USB side never lags its CAN side as a held-back port thread would: what the host
    // has written is in the TX-FIFO before this tick releases it and reports its level.
    // The work for peers and command handlers (which may take their time) is the port thread's.
    for (int i = 0; i < 16 && read_host(buf, handoff_); ++i) {
    }
    const bool handed = !handoff_.empty();
    const auto now = Clock::now();
    can_grid_ = next + 10ms < now ? now : next;
    can_tick(now, out);
    queue_bus(out);
    can_asleep_until_ = Clock::time_point::min();  // awake: the next turn looks anyway
    const bool queued = write_queued();
    lk.unlock();
    if (queued || handed) wake();
    if (can_opts_.tick_send_delay.count() > 0) std::this_thread::sleep_for(can_opts_.tick_send_delay);
    send_bus();
    lk.lock();
  }
}

}  // namespace sim
