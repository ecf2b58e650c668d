#pragma once
// LSS (CiA 305) procedures as plain state records with step functions: the bit-rate change of known
// nodes, the Global node-ID change, the selective node-ID change and Fastscan. A step function never
// touches the bus: it changes its record and returns the actions the owner must carry out, in order.
// Nothing here reads a clock; every step that can set a deadline takes the time.
//
//   lss::LssNodeIdChange c;
//   auto step = lss::lss_set_id_start(c, 5, 12, now);      // ReadIdentity(5, 1)
//   step = lss::lss_set_id_on_identity(c, 5, 1, true, 0x1234, now);
//   ...
//   step = lss::lss_set_id_on_frame(c, reply_bytes, now);  // SendFrame(...) or Failed(...)
//   step = lss::lss_set_id_on_timeout(c, later);           // fires once the deadline is reached

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <canopen_gateway_sdk_codec/commands.hpp>

namespace lss {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using RawCanFrame = canopen_gateway_sdk_codec::RawCanFrame;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kRequestId = 0x7E5;  ///< master to slaves
inline constexpr std::uint32_t kReplyId = 0x7E4;    ///< slaves to master

/// Command specifiers (byte 0) of the requests and replies used here.
namespace cs {
inline constexpr std::uint8_t kSwitchGlobal = 0x04;
inline constexpr std::uint8_t kConfigureNodeId = 0x11;
inline constexpr std::uint8_t kConfigureBitTiming = 0x13;
inline constexpr std::uint8_t kActivateBitTiming = 0x15;
inline constexpr std::uint8_t kStoreConfiguration = 0x17;
inline constexpr std::uint8_t kSelectVendor = 0x40;
inline constexpr std::uint8_t kSelectProduct = 0x41;
inline constexpr std::uint8_t kSelectRevision = 0x42;
inline constexpr std::uint8_t kSelectSerial = 0x43;
inline constexpr std::uint8_t kSelectiveAnswer = 0x44;
inline constexpr std::uint8_t kIdentifySlave = 0x4F;
inline constexpr std::uint8_t kFastscan = 0x51;
}  // namespace cs

/// The LSS address of a slave: 0x1018:01..04.
struct Identity {
  std::uint32_t vendor_id = 0;
  std::uint32_t product_code = 0;
  std::uint32_t revision = 0;
  std::uint32_t serial = 0;
  bool operator==(const Identity&) const = default;
};

/// An LSS request: 0x7E5, 8 data bytes, the unused ones 0.
RawCanFrame request(std::uint8_t specifier, std::array<std::uint8_t, 7> rest = {});
/// Switch state global: 0 waiting state, 1 configuration state.
RawCanFrame switch_global(std::uint8_t mode);
/// Fastscan request (0x51).
RawCanFrame fastscan_frame(std::uint32_t id_number, std::uint8_t bit_checked, std::uint8_t lss_sub,
                           std::uint8_t lss_next);
/// One frame per (specifier, value) pair in list order: byte 0 the specifier, bytes 1..4 the value.
std::vector<RawCanFrame> switch_selective_frames(std::span<const std::pair<std::uint8_t, std::uint32_t>> pairs);
/// The four selective-switch frames of one identity (0x40 vendor ID … 0x43 serial number).
std::vector<RawCanFrame> switch_selective_frames(const Identity& id);

/// What the owner must do for a procedure.
struct LssAction {
  struct SendFrame {
    RawCanFrame frame;
    bool operator==(const SendFrame&) const = default;
  };
  /// An SDO read of 0x1018 with `sub` at `node`.
  struct ReadIdentity {
    std::uint8_t node = 0;
    std::uint8_t sub = 0;
    bool operator==(const ReadIdentity&) const = default;
  };
  /// The bit-rate change has finished its switch delay.
  struct BitrateDone {
    bool operator==(const BitrateDone&) const = default;
  };
  struct NodeIdChanged {
    std::uint8_t old_id = 0;
    std::uint8_t new_id = 0;
    std::optional<std::string> not_stored;  ///< why the store failed: the new ID holds until power-off
    bool operator==(const NodeIdChanged&) const = default;
  };
  struct GlobalDone {
    std::uint8_t new_id = 0;
    std::optional<std::string> not_stored;  ///< why the store failed: the new ID holds until power-off
    bool operator==(const GlobalDone&) const = default;
  };
  /// The slaves Fastscan numbered, in the order numbered.
  struct FastscanDone {
    std::vector<std::pair<std::uint8_t, Identity>> assigned;
    bool operator==(const FastscanDone&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };

  std::variant<SendFrame, ReadIdentity, BitrateDone, NodeIdChanged, GlobalDone, FastscanDone, Failed> v;
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  bool operator==(const LssAction&) const = default;
};

/// The result of every step: the actions in order; empty when nothing is to be done.
using LssStep = std::vector<LssAction>;

/// The 0x1018:01..04 read shared by the bit-rate and selective changes.
struct IdentityRead {
  std::uint8_t node = 0;
  std::uint8_t sub = 0;           ///< the sub-index being read
  Identity identity;
  std::uint8_t received = 0;      ///< bit k: sub-index k + 1 read
  std::uint32_t busy_retries = 0; ///< busy answers to the current read
  bool operator==(const IdentityRead&) const = default;
};

/// The bit-rate change of known nodes, one after another; the switch happens on all at once.
struct LssBitrateChange {
  std::vector<std::uint8_t> nodes;
  std::size_t current = 0;          ///< position in `nodes` of the node being worked on
  std::uint8_t table_index = 0;     ///< CiA 305 bit-timing index (selector 0)
  std::uint16_t switch_delay_ms = 0;
  std::uint8_t step = 0;            ///< 1 reading identity, 2 selecting, 3 configuring, 4 switch delay, 5 ended
  IdentityRead read;
  std::optional<Instant> deadline;
  bool operator==(const LssBitrateChange&) const = default;
};

/// The Global node-ID change, for a bus with exactly one LSS slave.
struct LssGlobalSwitch {
  std::vector<std::string> log;
  std::optional<Instant> deadline;
  std::uint8_t step = 0;  ///< 1 entering configuration, 2 configuring, 3 storing, 4 leaving, 5 ended
  std::uint8_t new_id = 0;
  std::optional<std::string> not_stored;  ///< why the store failed
  bool operator==(const LssGlobalSwitch&) const = default;
};

/// The selective node-ID change of one node that answers SDO under its old ID.
struct LssNodeIdChange {
  std::vector<std::string> log;
  std::optional<Instant> deadline;
  std::uint8_t step = 0;  ///< 1 reading identity, 2 selecting, 3 configuring, 4 storing, 5 leaving, 6 ended
  IdentityRead read;
  std::uint8_t old_id = 0;
  std::uint8_t new_id = 0;
  std::optional<std::string> not_stored;  ///< why the store failed
  bool operator==(const LssNodeIdChange&) const = default;
};

/// Fastscan: numbers the unconfigured slaves (node ID 0xFF) one by one from a start ID.
struct LssFastscan {
  std::vector<std::pair<std::uint8_t, Identity>> assigned;  ///< numbered so far, in order
  std::vector<std::string> log;
  std::optional<Instant> deadline;
  std::array<std::uint32_t, 4> id_fields{};  ///< the address being found: vendor, product, revision, serial
  std::uint8_t step = 0;        ///< 1 querying, 2 probing bits, 3 confirming, 4 configuring, 5 pausing, 6 ended
  std::uint8_t field = 0;       ///< LSSSub being probed
  std::uint8_t bit = 0;         ///< BitChecked of the probe under way
  std::uint8_t next_field = 0;  ///< LSSNext of the confirmation; 0 after the serial number
  std::uint8_t next_node_id = 0;
  bool operator==(const LssFastscan&) const = default;
};

// ---- bit-rate change ----------------------------------------------------------------------------

/// Starts with the identity read of nodes[0]; an empty list fails with "目标节点列表为空".
LssStep bitrate_change_start(LssBitrateChange& c, std::vector<std::uint8_t> nodes, std::uint8_t table_index,
                             std::uint16_t switch_delay_ms, Instant now);
LssStep bitrate_on_frame(LssBitrateChange& c, Bytes data, Instant now);
/// A 0x1018 answer; counts only when it answers the read under way.
LssStep bitrate_on_identity(LssBitrateChange& c, std::uint8_t node, std::uint8_t sub, bool success,
                            std::uint32_t value, Instant now);
/// A gateway-busy answer to the read under way: re-sent at once, the 21st in a row fails.
LssStep bitrate_on_identity_busy(LssBitrateChange& c, std::uint8_t node, std::uint8_t sub, Instant now);
LssStep bitrate_on_timeout(LssBitrateChange& c, Instant now);

// ---- Global node-ID change -----------------------------------------------------------------------

/// An ID outside 1..127 fails with "新节点编号超出范围 (1..127)" and sends nothing.
LssStep lss_global_start(LssGlobalSwitch& g, std::uint8_t new_id, Instant now);
LssStep lss_global_on_frame(LssGlobalSwitch& g, Bytes data, Instant now);
LssStep lss_global_on_timeout(LssGlobalSwitch& g, Instant now);

// ---- selective node-ID change ---------------------------------------------------------------------

/// A new ID outside 1..127, or equal to the old one, fails at once; the old ID is not checked.
LssStep lss_set_id_start(LssNodeIdChange& c, std::uint8_t old_id, std::uint8_t new_id, Instant now);
LssStep lss_set_id_on_frame(LssNodeIdChange& c, Bytes data, Instant now);
LssStep lss_set_id_on_identity(LssNodeIdChange& c, std::uint8_t node, std::uint8_t sub, bool success,
                               std::uint32_t value, Instant now);
LssStep lss_set_id_on_identity_busy(LssNodeIdChange& c, std::uint8_t node, std::uint8_t sub, Instant now);
LssStep lss_set_id_on_timeout(LssNodeIdChange& c, Instant now);

// ---- Fastscan --------------------------------------------------------------------------------------

inline constexpr auto kFastscanProbeWait = std::chrono::milliseconds(150);
inline constexpr auto kFastscanConfigureWait = std::chrono::milliseconds(300);
inline constexpr auto kFastscanPause = std::chrono::milliseconds(50);

/// Starts (or restarts) at `start_id`; outside 1..127 fails with "起始编号超出范围 (1..127)".
LssStep fastscan_start(LssFastscan& f, std::uint8_t start_id, Instant now);
/// Frames count only in steps 1 to 4; any frame with 0x4F in byte 0 is an identify-slave answer.
LssStep fastscan_on_frame(LssFastscan& f, Bytes data, Instant now);
/// Does nothing unless the deadline is set and reached; clears it when it fires.
LssStep fastscan_on_timeout(LssFastscan& f, Instant now);

}  // namespace lss
