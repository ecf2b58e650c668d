#pragma once
// The LSS slave of a simulated drive (CiA 305): waiting and configuration states, global and
// selective switching, configure node-ID and bit timing, activate bit timing, store, inquire
// identity and node-ID, identify remote and non-configured slaves, and the Fastscan answers of an
// unconfigured device. Test equipment only; it reads no clock.
//
//   sim::drive::LssSlave s({.address = {1, 2, 3, 4}, .node_id = 5});
//   auto r = s.on_request(frame_data, now);   // r.replies go out on 0x7E4
//   s.step(now);                              // a pending bit-timing switch happens here
//
// Requests come on 0x7E5, replies go out on 0x7E4 with 8 data bytes.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::drive {

inline constexpr std::uint8_t kUnconfigured = 0xFF;

struct LssSlaveConfig {
  std::array<std::uint32_t, 4> address{};  ///< vendor ID, product code, revision number, serial number
  std::uint8_t node_id = kUnconfigured;    ///< the stored node ID, active at power-on
  std::uint32_t bitrate = 1'000'000;       ///< the stored bit rate, active at power-on
  /// Bit rates (bit/s) that configure bit timing refuses with error code 1.
  std::vector<std::uint32_t> refused_bitrates{};
  bool store_supported = true;             ///< false: store configuration answers error code 1
};

class LssSlave {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mode { Waiting, Configuration };

  /// What one request did.
  struct Result {
    std::vector<std::array<std::uint8_t, 8>> replies;  ///< data of the 0x7E4 frames to send
    /// An unconfigured device got a node ID and returned to waiting state: it starts with that ID
    /// (as after NMT reset communication).
    bool boot = false;
  };

  LssSlave() : LssSlave(LssSlaveConfig{}) {}
  explicit LssSlave(LssSlaveConfig config);

  /// Power-on: the stored node ID and bit rate become active, waiting state.
  void power_on();
  /// NMT reset node: the stored node ID is active again; the bit rate is kept until power-off.
  void reset_application();
  /// NMT reset communication: the pending node ID becomes active.
  void reset_communication();

  Result on_request(std::span<const std::uint8_t> data, Clock::time_point now);
  /// Switches to the configured bit rate once its delay has passed.
  void step(Clock::time_point now);

  Mode mode() const { return mode_; }
  std::uint8_t active_node_id() const { return active_id_; }
  std::uint8_t pending_node_id() const { return pending_id_; }
  std::uint8_t stored_node_id() const { return config_.node_id; }
  bool configured() const { return active_id_ != kUnconfigured; }
  std::uint32_t bitrate() const { return bitrate_; }
  std::uint32_t stored_bitrate() const { return config_.bitrate; }
  /// False during the second switch delay, when CiA 305 keeps the slave silent at its new rate.
  bool may_transmit(Clock::time_point now) const { return !silent_until_ || now >= *silent_until_; }
  /// When step() next has something to do (a switch delay ends); none while nothing is pending.
  std::optional<Clock::time_point> next_due() const {
    if (switch_at_ && silent_until_) return std::min(*switch_at_, *silent_until_);
    return switch_at_ ? switch_at_ : silent_until_;
  }
  /// The bit rate of a CiA 305 table index (selector 0); none for a reserved or unknown index.
  static std::optional<std::uint32_t> table_bitrate(std::uint8_t index);

 private:
  LssSlaveConfig config_;
  Mode mode_ = Mode::Waiting;
  std::uint8_t active_id_ = kUnconfigured;
  std::uint8_t pending_id_ = kUnconfigured;
  std::uint32_t bitrate_ = 0;
  std::uint32_t pending_bitrate_ = 0;
  std::uint8_t selective_pos_ = 0;   // fields of the selective switch matched so far
  std::uint8_t identify_pos_ = 0;    // fields of an identify remote slave received so far, in order
  std::array<std::uint32_t, 6> identify_{};  // vendor, product, revision low/high, serial low/high
  std::optional<std::uint8_t> fastscan_pos_;  // LSSSub being scanned; none until a reset query
  std::optional<Clock::time_point> switch_at_;
  std::optional<Clock::time_point> silent_until_;
};

}  // namespace sim::drive
