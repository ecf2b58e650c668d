/*
 * Collects a simulated drive's motion steps, controlwords, writes and refusals in one record
 * behind a mutex, so a reader on another thread can fetch them with take. Each list is bounded: at
 * kKeep entries its oldest kKeep / 2 are dropped before the next is added.
 */
#include "sim/drive_probe.hpp"

#include <utility>

#include "sim/drive_sim.hpp"

namespace sim::drive {

void DriveProbe::on_step(const Step& s) {
  std::lock_guard lk(m_);
  // Nobody reading: keep the newest, so a forgotten probe does not grow without end.
  if (r_.steps.size() >= kKeep) r_.steps.erase(r_.steps.begin(), r_.steps.begin() + kKeep / 2);
  r_.steps.push_back(s);
}

void DriveProbe::on_controlword(std::uint16_t cw) {
  std::lock_guard lk(m_);
  if (r_.controlwords.size() >= kKeep) r_.controlwords.erase(r_.controlwords.begin(), r_.controlwords.begin() + kKeep / 2);
  r_.controlwords.push_back({Clock::now(), cw});
}

void DriveProbe::on_write(Taken::Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  std::lock_guard lk(m_);
  if (r_.writes.size() >= kKeep) r_.writes.erase(r_.writes.begin(), r_.writes.begin() + kKeep / 2);
  r_.writes.push_back({Clock::now(), path, index, sub, value});
}

void DriveProbe::on_refused(const Refused& r) {
  std::lock_guard lk(m_);
  if (r_.refused.size() >= kKeep) r_.refused.erase(r_.refused.begin(), r_.refused.begin() + kKeep / 2);
  r_.refused.push_back(r);
  // Stamped here, so a time set by the caller is overwritten.
  r_.refused.back().at = Clock::now();
}

DriveProbe::Record DriveProbe::take() {
  std::lock_guard lk(m_);
  // Swapping under the lock means no entry is lost or handed out twice between two calls.
  return std::exchange(r_, {});
}

void DriveSim::set_probe(std::shared_ptr<DriveProbe> probe) { probe_ = std::move(probe); }

// Does nothing without a probe. A quick stop counts as powered, as the motor is still braking
// under control.
void DriveSim::probe_step(Clock::time_point now) {
  if (!probe_) return;
  const bool powered = power_ == PowerState::OperationEnabled || power_ == PowerState::QuickStopActive;
  probe_->on_step({now, pos_, vel_, static_cast<std::uint16_t>(get(0x6040, 0)), static_cast<std::int8_t>(get(0x6061, 0)),
                   static_cast<std::int32_t>(get(0x607A, 0)), static_cast<std::uint32_t>(boots_), powered});
}

}  // namespace sim::drive
