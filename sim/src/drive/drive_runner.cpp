#include "sim/drive_sim.hpp"

#include <utility>

#include "sim/vcan.hpp"
#include "scratch.hpp"

namespace sim::drive {

// ---- runner -------------------------------------------------------------------------------

DriveRunner::DriveRunner(vcan::VirtualBus& bus, DriveSim drive, std::chrono::microseconds period)
    : drive_(drive),
      as_created_(std::move(drive)),
      node_id_(drive_.node_id()),
      drive_rate_(drive_.bitrate()),
      bus_rate_(drive_.bitrate()),
      period_(period) {
  gate_->runner = this;
  port_ = bus.attach("drive" + std::to_string(node_id_), [gate = gate_](const CanFrame& f) {
    DriveRunner* self = nullptr;
    {
      std::lock_guard g(gate->m);
      if (!gate->runner) return;
      self = gate->runner;
      ++gate->active;
    }
    struct Leave {
      Gate& gate;
      ~Leave() {
        std::lock_guard g(gate.m);
        if (--gate.active == 0) gate.idle.notify_all();
      }
    } leave{*gate};
    if (!self->hears()) return;
    Scratch<CanFrame> out;
    bool sooner = false;
    {
      std::lock_guard lk(self->m_);
      // Every drive hears every frame on the bus: the others' PDOs and heartbeats cost nothing.
      if (!self->drive_.addressed_by(f)) {
        self->drive_.not_addressed(f);
        return;
      }
      const auto now = Clock::now();
      self->drive_.on_frame(f, now, *out);
      self->note_rate();
      if (self->slot_for(self->drive_.next_due(now)) < self->asleep_until_) sooner = self->kicked_ = true;
    }
    if (sooner) self->wake_.ring();
    self->send(*out);
  });
}

DriveRunner::~DriveRunner() {
  stop();
  {
    std::unique_lock g(gate_->m);
    gate_->runner = nullptr;
    gate_->idle.wait(g, [&] { return gate_->active == 0; });
  }
  port_.reset();
}

bool DriveRunner::hears() const { return bus_rate_.load() == drive_rate_; }

void DriveRunner::note_rate() {
  // Stored only when LSS switched it: every frame would otherwise write a line other threads read.
  if (const auto rate = drive_.bitrate(); rate != drive_rate_.load(std::memory_order_relaxed)) drive_rate_ = rate;
}

void DriveRunner::set_bus_rate(std::uint32_t bitrate) { bus_rate_.store(bitrate); }

void DriveRunner::send(const std::vector<CanFrame>& frames) {
  // Sent without the lock: receivers may answer on this thread.
  if (!hears()) return;
  for (const auto& f : frames) (void)port_->send(f);
}

State DriveRunner::state() {
  std::lock_guard lk(m_);
  return drive_.state();
}

void DriveRunner::start() {
  if (thread_.joinable()) return;
  std::vector<CanFrame> out;
  {
    std::lock_guard lk(m_);
    out = drive_.power_on(Clock::now());
    note_rate();
  }
  send(out);
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

Clock::time_point DriveRunner::slot_for(Clock::time_point due) const {
  auto next = grid_ + period_;
  if (due == Clock::time_point::max()) return due;
  if (due > next) next += period_ * ((due - next + period_ - Clock::duration(1)) / period_);
  return next;
}

void DriveRunner::run() {
  // Steps keep the period's grid, as a drive's cycle would, but the slots with nothing due are
  // slept through: an idle drive costs its heartbeats only.
  std::unique_lock lk(m_);
  grid_ = Clock::now();
  std::vector<CanFrame> frames;  // kept from step to step: no allocation per step
  while (!stop_) {
    kicked_ = false;
    const auto next = slot_for(drive_.next_due(Clock::now()));
    asleep_until_ = next;
    for (bool due = false; !due && !stop_ && !kicked_;) {
      const auto mark = wake_.mark();
      lk.unlock();
      due = wake_.sleep_until(mark, next) || (next != Clock::time_point::max() && Clock::now() >= next);
      lk.lock();
    }
    if (kicked_ && !stop_) continue;  // a frame or a caller changed the drive: look again
    if (stop_) break;
    const auto now = Clock::now();
    grid_ = next < now - 10 * period_ ? now : next;  // fell behind: no catch-up burst
    drive_.step(now, frames);
    note_rate();
    asleep_until_ = Clock::time_point::min();  // awake: nothing to kick
    lk.unlock();
    send(frames);
    lk.lock();
  }
  asleep_until_ = Clock::time_point::max();
}

void DriveRunner::stop() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  wake_.ring();
  if (thread_.joinable()) thread_.join();
}

void DriveRunner::power_off() {
  stop();
  std::lock_guard lk(m_);
  // Not booted: it answers nothing (but LSS, which only a booted drive's state would change).
  drive_ = as_created_;
  note_rate();
}

}  // namespace sim::drive
