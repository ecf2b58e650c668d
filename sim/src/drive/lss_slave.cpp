/*
 * Simulates the slave side of the CANopen layer setting services, by which a master finds a device
 * and gives it a node ID and a bit rate. on_request takes the bytes of one request and returns the
 * answers, with mode_ deciding which requests count. New settings are first held as pending
 * values; they take effect on a later switch or reset, and outlast power_on only if a store
 * request has copied them into config_. The caller has to keep calling step for an activated bit
 * rate to be adopted.
 */
#include "sim/lss_slave.hpp"

#include <algorithm>

namespace sim::drive {
namespace {

using Reply = std::array<std::uint8_t, 8>;

constexpr std::uint8_t kSwitchGlobal = 0x04;
constexpr std::uint8_t kConfigureNodeId = 0x11;
constexpr std::uint8_t kConfigureBitTiming = 0x13;
constexpr std::uint8_t kActivateBitTiming = 0x15;
constexpr std::uint8_t kStore = 0x17;
constexpr std::uint8_t kSelectVendor = 0x40;
constexpr std::uint8_t kSelectSerial = 0x43;
constexpr std::uint8_t kSelectiveAnswer = 0x44;
constexpr std::uint8_t kIdentifyVendor = 0x46;
constexpr std::uint8_t kIdentifySerialHigh = 0x4B;
constexpr std::uint8_t kIdentifyNonConfigured = 0x4C;
constexpr std::uint8_t kIdentifySlave = 0x4F;
constexpr std::uint8_t kNonConfiguredSlave = 0x50;
constexpr std::uint8_t kInquireVendor = 0x5A;
constexpr std::uint8_t kInquireNodeId = 0x5E;
constexpr std::uint8_t kFastscan = 0x51;
constexpr std::uint8_t kFastscanReset = 0x80;

// Error codes of the configure and store answers.
constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kOutOfRange = 1;      // node ID outside 1..127 / bit timing not supported
constexpr std::uint8_t kNotSupported = 1;    // store not supported

// Reads a little-endian value; bytes past the end of the request count as zero. If only 34 12 are
// left, the result is 0x1234.
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && at + i < d.size(); ++i) v |= static_cast<std::uint32_t>(d[at + i]) << (8 * i);
  return v;
}

}  // namespace

LssSlave::LssSlave(LssSlaveConfig config) : config_(std::move(config)) { power_on(); }

// Index 5 is a gap marked by 0 and gives nullopt, as does an index of 9 or more. Index 2 gives
// 500'000.
std::optional<std::uint32_t> LssSlave::table_bitrate(std::uint8_t index) {
  constexpr std::uint32_t kTable[] = {1'000'000, 800'000, 500'000, 250'000, 125'000, 0, 50'000, 20'000, 10'000};
  if (index >= std::size(kTable) || kTable[index] == 0) return std::nullopt;
  return kTable[index];
}

// Drops an unstored bit rate and a switch that is still due. reset_application, by contrast,
// leaves the running rate alone.
void LssSlave::power_on() {
  bitrate_ = pending_bitrate_ = config_.bitrate;
  switch_at_.reset();
  silent_until_.reset();
  reset_application();
}

// Active and pending ID both return to the stored one, so an ID that was configured but not stored
// is lost here.
void LssSlave::reset_application() {
  active_id_ = pending_id_ = config_.node_id;
  mode_ = Mode::Waiting;
  selective_pos_ = 0;
  identify_pos_ = 0;
  fastscan_pos_.reset();
}

void LssSlave::reset_communication() { active_id_ = pending_id_; }

void LssSlave::step(Clock::time_point now) {
  if (switch_at_ && now >= *switch_at_) {
    // The pending rate is read now, not at activation, so a rate configured in between is the one
    // adopted.
    bitrate_ = pending_bitrate_;
    switch_at_.reset();
  }
  if (silent_until_ && now >= *silent_until_) silent_until_.reset();
}

LssSlave::Result LssSlave::on_request(std::span<const std::uint8_t> d, Clock::time_point now) {
  Result r;
  if (d.empty()) return r;
  // The bytes of the reply after the code are zero-initialised.
  auto answer = [&](std::uint8_t spec, std::uint8_t code = 0) { r.replies.push_back(Reply{spec, code}); };
  const std::uint8_t spec = d[0];
  const std::uint8_t b1 = d.size() > 1 ? d[1] : 0;
  const bool configuring = mode_ == Mode::Configuration;

  switch (spec) {
    case kSwitchGlobal:
      if (b1 == 1) {
        mode_ = Mode::Configuration;
      } else if (b1 == 0) {
        mode_ = Mode::Waiting;
        // An unconfigured device starts as soon as it has an ID.
        if (!configured() && pending_id_ != kUnconfigured) {
          // With 5 pending, the device becomes node 5 here and r.boot reports the start. A device
          // that already has an ID keeps it until reset_communication.
          reset_communication();
          r.boot = true;
        }
      }
      selective_pos_ = 0;
      return r;
    case kConfigureNodeId:
      if (!configuring) return r;
      if ((b1 >= 1 && b1 <= 127) || b1 == kUnconfigured) {
        pending_id_ = b1;
        answer(kConfigureNodeId, kOk);
      } else {
        answer(kConfigureNodeId, kOutOfRange);
      }
      return r;
    case kConfigureBitTiming: {
      if (!configuring) return r;
      const std::uint8_t selector = b1;
      const std::uint8_t index = d.size() > 2 ? d[2] : 0;
      // Only selector 0 refers to table_bitrate; another selector yields no rate and is refused
      // like an unknown index.
      const auto rate = selector == 0 ? table_bitrate(index) : std::nullopt;
      const bool refused = !rate || std::ranges::find(config_.refused_bitrates, *rate) != config_.refused_bitrates.end();
      if (refused) {
        answer(kConfigureBitTiming, kOutOfRange);
      } else {
        pending_bitrate_ = *rate;
        answer(kConfigureBitTiming, kOk);
      }
      return r;
    }
    case kActivateBitTiming: {
      if (!configuring) return r;
      // The delay is little-endian milliseconds: F4 01 is 500 ms, so the switch is due at now +
      // 500 ms and the silence ends at now + 1000 ms. No answer is sent.
      const auto delay = std::chrono::milliseconds(d.size() > 2 ? (d[1] | d[2] << 8) : 0);
      // Switch after one delay, stay silent for a second one at the new rate.
      switch_at_ = now + delay;
      silent_until_ = now + 2 * delay;
      return r;
    }
    case kStore:
      if (!configuring) return r;
      if (!config_.store_supported) {
        answer(kStore, kNotSupported);
        return r;
      }
      // Storing does not touch the active values; power_on reads both settings back,
      // reset_application only the ID.
      config_.node_id = pending_id_;
      config_.bitrate = pending_bitrate_;
      answer(kStore, kOk);
      return r;
    default: break;
  }

  if (spec >= kSelectVendor && spec <= kSelectSerial) {
    if (configuring) return r;
    // The four requests must arrive in order, each matching its address field. A mismatch is met
    // with silence and sends the sequence back to the vendor; only the serial number, the last
    // field, brings an answer and the change of mode.
    const std::uint8_t field = spec - kSelectVendor;
    if (field != selective_pos_ || u32(d, 1) != config_.address[field]) {
      selective_pos_ = 0;
      return r;
    }
    if (spec != kSelectSerial) {
      ++selective_pos_;
      return r;
    }
    selective_pos_ = 0;
    mode_ = Mode::Configuration;
    answer(kSelectiveAnswer);
    return r;
  }

  if (spec >= kInquireVendor && spec <= kInquireNodeId) {
    if (!configuring) return r;
    Reply a{spec};
    // Reports the active ID, so a newly configured one does not show until it has been taken over.
    const std::uint32_t v = spec == kInquireNodeId ? active_id_ : config_.address[spec - kInquireVendor];
    for (int i = 0; i < 4; ++i) a[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    r.replies.push_back(a);
    return r;
  }

  // Identify remote slave: vendor and product exact, revision and serial number within the bounds,
  // the six fields in order; answered in either state.
  if (spec >= kIdentifyVendor && spec <= kIdentifySerialHigh) {
    const std::uint8_t field = spec - kIdentifyVendor;
    // An out-of-order field discards the sequence, except that field 0 at once begins a new one.
    if (field != identify_pos_) {
      identify_pos_ = 0;
      if (field != 0) return r;
    }
    identify_[field] = u32(d, 1);
    if (spec != kIdentifySerialHigh) {
      ++identify_pos_;
      return r;
    }
    identify_pos_ = 0;
    const auto& a = config_.address;
    if (identify_[0] == a[0] && identify_[1] == a[1] && identify_[2] <= a[2] && a[2] <= identify_[3] &&
        identify_[4] <= a[3] && a[3] <= identify_[5])
      answer(kIdentifySlave);
    return r;
  }

  // A slave the master has given no node-ID yet, not even a pending one.
  if (spec == kIdentifyNonConfigured) {
    if (pending_id_ == kUnconfigured) answer(kNonConfiguredSlave);
    return r;
  }

  // The length check lets bytes 5 to 7 be read directly below.
  if (spec == kFastscan && d.size() >= 8 && !configuring && !configured()) {
    const std::uint32_t id_number = u32(d, 1);
    const std::uint8_t bit_checked = d[5], sub = d[6], next = d[7];
    if (bit_checked == kFastscanReset) {
      fastscan_pos_ = 0;
      answer(kIdentifySlave);
      return r;
    }
    if (!fastscan_pos_ || *fastscan_pos_ != sub || bit_checked > 31 || sub > 3 || next > 3) return r;
    // For bit_checked 28 the mask is 0xF0000000, comparing the top four bits; for 0 it covers the
    // whole number. The test above keeps the shift below 32, beyond which it would be undefined.
    const std::uint32_t mask = 0xFFFF'FFFFu << bit_checked;  // bits 31 down to BitChecked
    if ((id_number & mask) != (config_.address[sub] & mask)) return r;
    answer(kIdentifySlave);
    // Bit 0 confirms the complete field, so the scan moves on to the one the master names. Until
    // then the position stays put and the master can repeat or narrow its question.
    if (bit_checked == 0) {
      fastscan_pos_ = next;
      // Confirming the serial number (LSSNext wraps to 0) ends the scan for this slave.
      if (next < sub) {
        mode_ = Mode::Configuration;
        fastscan_pos_.reset();
      }
    }
  }
  return r;
}

}  // namespace sim::drive
