#pragma once
// What a gateway link publishes: the link's event and the studio's bus-event type.

#include <canopen_gateway_sdk_codec/commands.hpp>
#include <canopen_gateway_sdk_codec/frame.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace canopen_gateway_sdk {

struct Event {
  /// End of input or a read error; the link has ended.
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  /// "串口写入失败" or "串口读取失败: {}".
  struct SerialError {
    std::string text;
    bool operator==(const SerialError&) const = default;
  };
  /// A received frame failed its CRC, or its payload or numbers are no gateway's (DecodeError).
  struct FrameError {
    canopen_gateway_sdk_codec::DecodeError error;
    bool operator==(const FrameError&) const = default;
  };
  /// 0x21: event kind << 24 | node << 16 | data.
  struct NodeEvent {
    std::uint32_t word = 0;
    std::uint8_t kind() const { return static_cast<std::uint8_t>(word >> 24); }
    std::uint8_t node() const { return static_cast<std::uint8_t>(word >> 16); }
    std::uint16_t data() const { return static_cast<std::uint16_t>(word); }
    bool operator==(const NodeEvent&) const = default;
  };
  /// 0x11: frames received on the bus and the gateway's TX-FIFO level.
  struct CanFrames {
    std::vector<canopen_gateway_sdk_codec::RawCanFrame> frames;
    std::uint16_t tx_fifo_level = 0;
    /// The link's stamp: the CAN frames it had written (SerialClient::can_frames_written) when the
    /// port last held no unread input before this report came, and when it read the report. A
    /// frame written later cannot be in the level. Not part of what the gateway said, so not compared.
    std::uint64_t frames_written = 0;
    std::chrono::steady_clock::time_point read_at{};
    bool operator==(const CanFrames& o) const { return frames == o.frames && tx_fifo_level == o.tx_fifo_level; }
  };
  /// 0x33: one frame received on the bus.
  struct CanFrame {
    canopen_gateway_sdk_codec::RawCanFrame frame;
    bool operator==(const CanFrame&) const = default;
  };
  /// 0x36: frames received through the IAP tunnel.
  struct IapFrames {
    std::vector<canopen_gateway_sdk_codec::RawCanFrame> frames;
    bool operator==(const IapFrames&) const = default;
  };
  /// 0x37: the two bytes of a filter acknowledgement.
  struct IapFilterAck {
    canopen_gateway_sdk_codec::IapFilterAck ack;
    bool operator==(const IapFilterAck&) const = default;
  };
  /// 0x03: every SDO response, whether or not a request waited for it.
  struct SdoResponse {
    canopen_gateway_sdk_codec::SdoResponse response;
    bool operator==(const SdoResponse&) const = default;
  };

  using Variant = std::variant<Disconnected, SerialError, FrameError, NodeEvent, CanFrames, CanFrame, IapFrames,
                               IapFilterAck, SdoResponse>;
  Variant value;

  template <typename T>
  Event(T v) : value(std::move(v)) {}  // NOLINT: events are built from their variants
  Event() = default;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const Event&) const = default;
};

}  // namespace canopen_gateway_sdk
