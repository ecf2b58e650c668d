#pragma once
// What the graph engine shares with the GUI thread without its runtime: the link it sends through
// and the list its events come back on. Light, so that the state record can hold them.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "canopen_gateway_sdk_codec/commands.hpp"
#include "graph_engine/graph.hpp"

namespace graph_engine {

/// The two gateway calls the engine makes. `BusLink` extends it; implementations must be safe to
/// call from the engine thread while the GUI thread uses the same link.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  /// One CAN batch frame per call (at most 24 frames), queued without waiting.
  virtual void send_can_batch(std::span<const canopen_gateway_sdk_codec::RawCanFrame> frames) = 0;
  /// A write of the gateway's own object dictionary, queued without waiting.
  virtual void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) = 0;

  /// CAN frames handed to the open link so far (by any sender), of them those written to the port,
  /// and when the last of those went out (no earlier than any of them). `written` is read first, so
  /// it never passes `handed`.
  struct TxCount {
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    std::chrono::steady_clock::time_point last_write{};
    /// The latest level report as the link read it, with the count of frames written when the port
    /// last held no unread input before it: it reaches the engine without waiting for the GUI.
    struct Report {
      std::uint16_t level = 0;
      std::uint64_t frames_written = 0;
      std::chrono::steady_clock::time_point read_at{};
    };
    std::optional<Report> report;
  };
  /// None when the link keeps no count (or no port is open).
  virtual std::optional<TxCount> can_tx_count() const { return std::nullopt; }
};

/// The engine's event list: the engine appends, the GUI thread takes it whole.
class EventList {
 public:
  void push(EngineEvent e);
  /// Every event, oldest first; the list is left empty.
  std::vector<EngineEvent> take();

 private:
  std::mutex m_;
  std::vector<EngineEvent> events_;
};

}  // namespace graph_engine
