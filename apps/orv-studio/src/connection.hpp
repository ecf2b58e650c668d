#pragma once
// Connection state and the serial-port list offered by the toolbar.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canopen_gateway_sdk/ports.hpp"

struct PortState {
  enum class Kind : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };
  Kind kind = Kind::Disconnected;
  std::string path;  ///< empty while disconnected

  static PortState disconnected() { return {}; }
  static PortState connecting(std::string p) { return {Kind::Connecting, std::move(p)}; }
  static PortState connected(std::string p) { return {Kind::Connected, std::move(p)}; }
  bool is_connected() const { return kind == Kind::Connected; }
  bool operator==(const PortState&) const = default;
};

/// The watch on a gateway whose port stays open while the gateway itself stops sending (frozen
/// firmware, a hung USB adapter). Times are the App clock's, except `heard_real`, which is
/// compared with the link's own record of the last SDO request.
struct GatewayWatch {
  /// Silence allowed while an answer is due or SYNC runs. The gateway answers every SDO request
  /// within its own SDO time-out (a TIMEOUT status when the node is absent), and with SYNC running
  /// the drives' heartbeats (1000 ms, set by the node probe) and TPDOs come back through it. 5 s
  /// is five heartbeat periods, and lies beyond the 3.2 s in which the SDO watchdog gives up a
  /// request after its three retries, so that one lost answer stays the watchdog's business.
  std::chrono::milliseconds bound{5000};
  std::optional<std::chrono::steady_clock::time_point> heard_at;  ///< last event, the open or the first look
  std::optional<std::chrono::steady_clock::time_point> heard_real;  ///< the same moment on the real clock
  std::optional<std::chrono::steady_clock::time_point> unanswered_since;
  bool silent = false;
  /// A frame of the gateway's own (valid, in range) came since the open: until then nothing says
  /// that a gateway is behind the port.
  bool answered = false;
  /// Frames since the open that failed their CRC or broke the protocol's ranges, and the last one's
  /// debug text.
  std::uint64_t bad_frames = 0;
  std::string last_bad;
  /// Reads of 0x1006:00 sent to hear from a gateway that has nothing else to say (no SYNC, no
  /// request due), whose answers are not routed on; when the last went out.
  std::uint32_t keepalives = 0;
  std::optional<std::chrono::steady_clock::time_point> keepalive_at;
  /// Since when the watch may ask (no tunnel, no firmware write): a silence it did not ask to break
  /// counts from here at the earliest.
  std::optional<std::chrono::steady_clock::time_point> asking_since;
};

/// The SYNC period as the gateway holds it: what it acknowledged, and the writes of 0x1006:00 not
/// answered yet, oldest first (the gateway answers in order).
struct SyncPeriodState {
  struct Write {
    std::uint32_t period_us = 0;
    /// The period setting the user's choice replaced, put back when the gateway refuses the write;
    /// none for a write that carried no choice (start, stop).
    std::optional<std::uint32_t> setting_before_us;
  };
  std::uint32_t confirmed_us = 0;  ///< 0: stopped or not known
  std::vector<Write> unanswered;
  /// The user's chosen period still waits for the gateway's acknowledgement.
  bool choice_pending() const {
    for (const auto& w : unanswered)
      if (w.setting_before_us) return true;
    return false;
  }
};

struct PortScan {
  std::vector<std::string> ports;  ///< sorted byte-wise, no duplicates
  std::uint32_t rejected = 0;      ///< ports the gateway check left out
  bool operator==(const PortScan&) const = default;
};

/// The port list from the system's ports: without all-ports mode only ports that pass
/// canopen_gateway_sdk::check_port (the others are counted); with it every port, plus "/dev/"
/// entries (`dev_names`) of at least 4 characters starting with ttyS, ttyUSB, ttyACM, ttyV,
/// ttyAMA or rfcomm.
PortScan scan_ports(const std::vector<canopen_gateway_sdk::PortInfo>& system_ports, bool all_ports,
                    const std::vector<std::string>& dev_names);
