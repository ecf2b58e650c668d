// The CiA 402 side of the simulated drive: the controlword's state machine, the motion of each
// operation mode, faults and the statusword.

#include <algorithm>
#include <cmath>

#include "sim/drive_probe.hpp"
#include "sim/drive_sim.hpp"

namespace sim::drive {
namespace {

constexpr std::uint16_t kFollowingError = 0x8611;
constexpr double kCspVelocityWindow = 0.010;  // seconds over which a CSP motor's speed is taken

std::int32_t round_i32(double v) {
  return static_cast<std::int32_t>(std::clamp(std::llround(v), static_cast<long long>(INT32_MIN),
                                              static_cast<long long>(INT32_MAX)));
}

}  // namespace

// ---- CiA 402 ------------------------------------------------------------------------------

void DriveSim::on_controlword(std::vector<CanFrame>& out) {
  const auto cw = static_cast<std::uint16_t>(get(0x6040, 0));
  if (probe_) probe_->on_controlword(cw);
  const auto prev = prev_controlword_;
  prev_controlword_ = cw;
  const bool fault_reset_edge = (cw & 0x80) && !(prev & 0x80);
  using P = PowerState;
  const P before = power_;
  if (power_ == P::Fault) {
    if (fault_reset_edge && config_.fault_reset_delay.count() > 0) {
      if (!reset_left_s_) reset_left_s_ = std::chrono::duration<double>(config_.fault_reset_delay).count();
    } else if (fault_reset_edge) {
      clear_fault(out);
    }
  } else if (power_ != P::FaultReactionActive) {
    const bool disable_voltage = (cw & 0x02) == 0;
    const bool quick_stop = (cw & 0x06) == 0x02;
    const bool shutdown = (cw & 0x87) == 0x06;
    const bool switch_on = (cw & 0x8F) == 0x07;
    const bool enable = (cw & 0x8F) == 0x0F;
    switch (power_) {
      case P::NotReadyToSwitchOn: break;
      case P::SwitchOnDisabled:
        if (shutdown) power_ = P::ReadyToSwitchOn;
        break;
      case P::ReadyToSwitchOn:
        if (disable_voltage || quick_stop) power_ = P::SwitchOnDisabled;
        else if (switch_on) power_ = P::SwitchedOn;
        else if (enable) power_ = P::OperationEnabled;
        break;
      case P::SwitchedOn:
        if (disable_voltage || quick_stop) power_ = P::SwitchOnDisabled;
        else if (shutdown) power_ = P::ReadyToSwitchOn;
        else if (enable) power_ = P::OperationEnabled;
        break;
      case P::OperationEnabled:
        if (disable_voltage) power_ = P::SwitchOnDisabled;
        else if (quick_stop) power_ = P::QuickStopActive;
        else if (shutdown) power_ = P::ReadyToSwitchOn;
        else if (switch_on) power_ = P::SwitchedOn;
        break;
      case P::QuickStopActive:
        if (disable_voltage) power_ = P::SwitchOnDisabled;
        else if (enable) power_ = P::OperationEnabled;
        break;
      default: break;
    }
  }
  // Switch On takes its time too: Ready to switch on until it has run, while the word asks for it.
  if (power_ == P::SwitchedOn && before == P::ReadyToSwitchOn && config_.switch_on_delay.count() > 0) {
    power_ = P::ReadyToSwitchOn;
    if (!switch_on_left_s_) switch_on_left_s_ = std::chrono::duration<double>(config_.switch_on_delay).count();
  } else if (!(power_ == P::ReadyToSwitchOn && before == P::ReadyToSwitchOn && (cw & 0x8F) == 0x07)) {
    switch_on_left_s_.reset();
  }
  // A slow drive reports Switched on until its enable has run; the enable word held meanwhile
  // neither restarts nor cancels it, any other word does.
  if (power_ == P::OperationEnabled && (before == P::SwitchedOn || before == P::ReadyToSwitchOn) &&
      config_.enable_delay.count() > 0) {
    power_ = P::SwitchedOn;
    if (!enable_left_s_) enable_left_s_ = std::chrono::duration<double>(config_.enable_delay).count();
  } else {
    enable_left_s_.reset();
  }
  if (power_ == P::OperationEnabled && before != P::OperationEnabled) hold_csp_position();
  if (power_ != P::OperationEnabled && power_ != P::QuickStopActive) {
    // A motor off stands: no CSP movement of before counts in the speed it reports once enabled.
    vel_ = 0;
    csp_moved_ = csp_time_ = 0;
    demand_ = pos_;
    target_ = pos_;
    moving_ = homing_ = false;
    next_target_.reset();
  }
  // Mode-specific bits act on their edges while the drive runs.
  const std::int8_t mode = static_cast<std::int8_t>(get(0x6061, 0));
  const bool new_setpoint = (cw & 0x10) && !(prev & 0x10);
  if (power_ == P::OperationEnabled && new_setpoint) {
    if (mode == 1 && config_.takes_setpoints) {
      const double t = static_cast<double>(get_signed(0x607A, 0));
      const double base = moving_ ? target_ : demand_;
      const double goal = (cw & 0x40) ? base + t : t;
      if (!moving_ || (cw & 0x20)) {
        target_ = goal;
        next_target_.reset();
        moving_ = setpoint_ack_ = true;
      } else if (config_.buffers_setpoints) {
        next_target_ = goal;
        moving_ = setpoint_ack_ = true;
      }
      // else: no buffer for it, so no acknowledge; the move runs on to its target.
    } else if (mode == 6) {
      homing_ = true;
      homed_ = false;
    }
  }
  if (!(cw & 0x10)) setpoint_ack_ = false;
  calib_on_controlword(cw, prev);
  update_statusword();
}

bool DriveSim::mode_change_allowed(std::int8_t mode) const {
  if (mode == static_cast<std::int8_t>(get(0x6061, 0)) || power_ != PowerState::OperationEnabled) return true;
  if (!config_.mode_change_while_enabled) return false;
  return config_.mode_change_while_moving || vel_ == 0;
}

void DriveSim::clear_fault(std::vector<CanFrame>& out) {
  power_ = PowerState::SwitchOnDisabled;
  put(0x1001, 0, 0);
  put(0x603F, 0, 0);
  emcy(0x0000, 0, out);  // error reset
  update_statusword();
}

void DriveSim::on_mode_change() {
  // The old mode's profile is dropped: a PP move halted before the change does not go on (towards
  // its old target) at the next set-point of a later PP run.
  moving_ = homing_ = false;
  next_target_.reset();
  target_ = demand_;
  hold_csp_position();
}

void DriveSim::hold_csp_position() {
  // CSP starts from where the motor stands, not from a stale set-point.
  if (config_.csp_starts_at_position && static_cast<std::int8_t>(get(0x6061, 0)) == 8) put(0x607A, 0, static_cast<std::uint32_t>(round_i32(pos_)));
}

void DriveSim::motion(double dt, std::vector<CanFrame>& out) {
  using P = PowerState;
  const std::int8_t mode = static_cast<std::int8_t>(get(0x6061, 0));
  const auto cw = get(0x6040, 0);
  const bool halt = (cw & 0x100) != 0 && !(config_.cyclic_ignores_halt && (mode == 8 || mode == 9));
  const double acc = std::max(1.0, static_cast<double>(get(0x6083, 0, 50000)));
  const double dec = std::max(1.0, static_cast<double>(get(0x6084, 0, 50000)));
  const double qdec = std::max(1.0, static_cast<double>(get(0x6085, 0, 100000)));
  const double vprof = std::max(1.0, static_cast<double>(get(0x6081, 0, 1000)));

  auto ramp_to = [&](double v_goal, double a_up, double a_down) {
    const double a = std::abs(v_goal) > std::abs(vel_) && v_goal * vel_ >= 0 ? a_up : a_down;
    const double dv = v_goal - vel_;
    const double step = a * dt;
    vel_ = std::abs(dv) <= step ? v_goal : vel_ + (dv > 0 ? step : -step);
  };

  if (power_ == P::QuickStopActive) {
    ramp_to(0, qdec, qdec);
    demand_ += vel_ * dt;
    pos_ = demand_;
    if (vel_ == 0) power_ = P::SwitchOnDisabled;
    return;
  }
  if (power_ != P::OperationEnabled) return;

  switch (mode) {
    case 1:    // profile position
    case 6: {  // homing: a profile move to position 0
      if (mode == 6 && homing_) target_ = 0;
      const bool active = mode == 1 ? moving_ : homing_;
      if (!active || halt) {
        ramp_to(0, acc, dec);
      } else {
        const double dist = target_ - demand_;
        const double v_stop = std::sqrt(2 * dec * std::abs(dist));
        const double v_goal = (dist >= 0 ? 1 : -1) * std::min(vprof, v_stop);
        ramp_to(v_goal, acc, dec);
        if (std::abs(dist) <= std::abs(vel_) * dt || std::abs(dist) < 0.5) {
          demand_ = target_;
          vel_ = 0;
          if (mode == 6) {
            homing_ = false;
            homed_ = true;
          } else if (next_target_) {
            target_ = *next_target_;
            next_target_.reset();
          } else {
            moving_ = false;
          }
          pos_ = demand_;
          return;
        }
      }
      demand_ += vel_ * dt;
      pos_ = demand_;
      return;
    }
    case 3: {  // profile velocity
      ramp_to(halt ? 0 : static_cast<double>(get_signed(0x60FF, 0)), acc, dec);
      demand_ += vel_ * dt;
      pos_ = demand_;
      return;
    }
    case 8:
    case 9:
      if (mode != 8 || halt) csp_moved_ = csp_time_ = 0;
      if (halt) {  // a halted cyclic mode leaves the set-points alone and brakes on the profile deceleration
        ramp_to(0, dec, dec);
        demand_ += vel_ * dt;
        pos_ = demand_;
        return;
      }
      break;
    default: break;
  }
  switch (mode) {
    case 8: {  // cyclic synchronous position: the set-point is the demand, the motor follows at its top speed
      demand_ = static_cast<double>(get_signed(0x607A, 0));
      const double vmax = std::max(1.0, static_cast<double>(get(0x607F, 0, 6000)));
      const double err = demand_ - pos_;
      const double move = std::clamp(err, -vmax * dt, vmax * dt);
      pos_ += move;
      // The speed over a few SYNC periods: the catch-up on each set-point takes microseconds, and
      // its rate is no speed the motor holds (a halt brakes from this one).
      csp_moved_ += move;
      csp_time_ += dt;
      if (csp_time_ >= kCspVelocityWindow) {
        vel_ = csp_moved_ / csp_time_;
        csp_moved_ = csp_time_ = 0;
      }
      const auto window = get(0x6065, 0, 0xFFFF'FFFF);
      if (window != 0xFFFF'FFFF && std::abs(demand_ - pos_) > static_cast<double>(window)) fault(kFollowingError, out);
      return;
    }
    case 9: {  // cyclic synchronous velocity
      vel_ = static_cast<double>(get_signed(0x60FF, 0));
      demand_ += vel_ * dt;
      pos_ = demand_;
      return;
    }
    default: ramp_to(0, dec, dec); return;
  }
}

void DriveSim::fault(std::uint16_t code, std::vector<CanFrame>& out) {
  if (power_ == PowerState::Fault) return;
  power_ = PowerState::Fault;  // the reaction (stop at once) takes no time here
  enable_left_s_.reset();
  switch_on_left_s_.reset();
  reset_left_s_.reset();
  vel_ = 0;
  demand_ = pos_;
  moving_ = homing_ = false;
  put(0x603F, 0, code);
  put(0x1001, 0, get(0x1001, 0) | 0x01);
  put(0x1003, 1, code);
  put(0x1003, 0, 1);
  emcy(code, static_cast<std::uint8_t>(get(0x1001, 0)), out);
  update_statusword();
}

double DriveSim::noise() {
  // xorshift32: the same sequence for the same seed, no state shared between drives.
  noise_state_ ^= noise_state_ << 13;
  noise_state_ ^= noise_state_ >> 17;
  noise_state_ ^= noise_state_ << 5;
  return static_cast<double>(noise_state_) / 2147483648.0 - 1.0;
}

void DriveSim::publish_motion() {
  peak_velocity_ = std::max(peak_velocity_, std::abs(round_i32(vel_)));
  double pos = pos_, vel = vel_, torque = torque_;
  if (config_.measured_noise) {
    // What an encoder and a current loop read: a count or two of jitter, a few per cent of load.
    pos += 1.6 * noise();
    vel += 4.0 * noise();
    torque += torque * 0.03 * noise() + 2.0 * noise();
  }
  put_at(motion_at_.position, static_cast<std::uint32_t>(round_i32(pos)));
  put_at(motion_at_.demand, static_cast<std::uint32_t>(round_i32(demand_)));
  put_at(motion_at_.velocity, static_cast<std::uint32_t>(round_i32(vel)));
  put_at(motion_at_.following_error, static_cast<std::uint32_t>(round_i32(demand_ - pos_)));
  if (motion_at_.torque != Dictionary::kNone) {
    put_at(motion_at_.torque, static_cast<std::uint32_t>(round_i32(torque)));
    put_at(motion_at_.current, static_cast<std::uint32_t>(round_i32(std::abs(torque))));  // per mille of rated
  }
}

void DriveSim::update_statusword() {
  using P = PowerState;
  std::uint16_t sw = 0x0200;  // remote
  switch (power_) {
    case P::NotReadyToSwitchOn: sw |= 0x00; break;
    case P::SwitchOnDisabled: sw |= 0x40; break;
    case P::ReadyToSwitchOn: sw |= 0x21; break;
    case P::SwitchedOn: sw |= 0x23; break;
    case P::OperationEnabled: sw |= 0x27; break;
    case P::QuickStopActive: sw |= 0x07; break;
    case P::FaultReactionActive: sw |= 0x0F; break;
    case P::Fault: sw |= 0x08; break;
  }
  if (config_.fault_keeps_bit5 && (power_ == P::Fault || power_ == P::FaultReactionActive)) sw |= 0x20;
  if (power_ != P::NotReadyToSwitchOn) sw |= 0x10;  // voltage enabled
  if (power_ == P::OperationEnabled) {
    const std::int8_t mode = static_cast<std::int8_t>(get(0x6061, 0));
    const bool halt = (get(0x6040, 0) & 0x100) != 0;
    switch (mode) {
      case 1:
        if ((!moving_ || halt) && vel_ == 0 && std::abs(target_ - pos_) <= static_cast<double>(get(0x6067, 0, 10)))
          sw |= 0x0400;
        if (halt && vel_ == 0) sw |= 0x0400;
        if (setpoint_ack_) sw |= 0x1000;
        break;
      case 3:
        if (std::abs(vel_ - static_cast<double>(halt ? 0 : get_signed(0x60FF, 0))) < 1.0) sw |= 0x0400;
        break;
      case 6:
        if (homed_) sw |= 0x1400;
        break;
      case -1: sw |= calib_statusword_bits(); break;
      default: break;
    }
  }
  put_at(motion_at_.statusword, sw);
}

}  // namespace sim::drive
