#pragma once
// The gateway's command set: an encoder per host command, a decoder per gateway reply.
// All integers are little-endian on the wire. Encoders return complete frames (frame.hpp);
// decoders return nothing when the command differs or the payload is shorter than its layout.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "canopen_gateway_sdk_codec/frame.hpp"

namespace canopen_gateway_sdk_codec {

/// Command codes, host to gateway.
namespace cmd {
inline constexpr std::uint8_t kSdoRead = 0x01;
inline constexpr std::uint8_t kSdoWrite = 0x02;
inline constexpr std::uint8_t kSdoResponse = 0x03;
inline constexpr std::uint8_t kSdoCancel = 0x04;
inline constexpr std::uint8_t kSdoUpload = 0x05;
inline constexpr std::uint8_t kUploadStart = 0x07;
inline constexpr std::uint8_t kUploadData = 0x08;
inline constexpr std::uint8_t kCanBatch = 0x10;
inline constexpr std::uint8_t kCanFrames = 0x11;
inline constexpr std::uint8_t kNmt = 0x20;
inline constexpr std::uint8_t kNodeEvent = 0x21;
inline constexpr std::uint8_t kGatewayOdWrite = 0x30;
inline constexpr std::uint8_t kGatewayOdRead = 0x31;
inline constexpr std::uint8_t kCanSend = 0x32;
inline constexpr std::uint8_t kCanFrame = 0x33;
inline constexpr std::uint8_t kIapFilterSet = 0x34;
inline constexpr std::uint8_t kIapRawSend = 0x35;
inline constexpr std::uint8_t kIapFrames = 0x36;
inline constexpr std::uint8_t kIapFilterAck = 0x37;
inline constexpr std::uint8_t kEnterUpdate = 0x40;
inline constexpr std::uint8_t kModeAck = 0x41;
inline constexpr std::uint8_t kInfoRequest = 0x42;
inline constexpr std::uint8_t kInfoReply = 0x43;
inline constexpr std::uint8_t kFlashBegin = 0x44;
inline constexpr std::uint8_t kFlashData = 0x45;
inline constexpr std::uint8_t kFlashFinish = 0x46;
inline constexpr std::uint8_t kFlashAck = 0x47;
inline constexpr std::uint8_t kBootApp = 0x48;
}  // namespace cmd

/// The word the gateway's application checks in 0x40 before it restarts into its bootloader.
/// It must match the gateway firmware; kept here and nowhere else.
inline constexpr std::uint32_t kEnterUpdateGuard = 0x5AA5'C3E1;

inline constexpr std::size_t kRawCanFrameSize = 20;
/// Frames in one 0x10 batch; 24 × 20 bytes fill the 480-byte payload.
inline constexpr std::size_t kMaxBatchFrames = 24;
/// Frames a 0x11 batch can carry (2-byte level + n × 20 within 480 bytes).
inline constexpr std::size_t kMaxReceivedBatchFrames = (kMaxPayload - 2) / kRawCanFrameSize;
inline constexpr std::size_t kMaxIapFilters = 3;
/// Data bytes one 0x45 frame can carry after its 32-bit offset.
inline constexpr std::size_t kMaxFlashChunk = kMaxPayload - 4;

/// Slots of the gateway's CAN transmit FIFO: a level reported above it is no level.
inline constexpr std::uint16_t kTxFifoSlots = 128;
/// Node IDs on the CAN side.
inline constexpr std::uint8_t kMaxNodeId = 127;

/// SDO response status byte.
inline constexpr std::uint8_t kSdoStatusOk = 0;
inline constexpr std::uint8_t kSdoStatusTimeout = 1;
inline constexpr std::uint8_t kSdoStatusAbort = 2;
/// Abort code with which the gateway says it is busy with another transfer.
inline constexpr std::uint32_t kAbortGatewayBusy = 0x0504'0005;

/// index | node << 16 | sub << 24: how SDO replies are matched to requests.
constexpr std::uint32_t sdo_key(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  return static_cast<std::uint32_t>(index) | (static_cast<std::uint32_t>(node) << 16) |
         (static_cast<std::uint32_t>(sub) << 24);
}
constexpr std::uint8_t key_node(std::uint32_t key) { return static_cast<std::uint8_t>(key >> 16); }
constexpr std::uint16_t key_index(std::uint32_t key) { return static_cast<std::uint16_t>(key); }
constexpr std::uint8_t key_sub(std::uint32_t key) { return static_cast<std::uint8_t>(key >> 24); }

/// One classic CAN frame as the gateway carries it (20 bytes on the wire).
struct RawCanFrame {
  std::uint32_t id = 0;
  std::uint32_t timestamp_us = 0;  ///< gateway time stamp on received frames; 0 in host frames
  std::uint8_t len = 0;            ///< data length code; not limited when received
  std::array<std::uint8_t, 3> reserved{};
  std::array<std::uint8_t, 8> data{};

  RawCanFrame() = default;
  /// A host frame: identifier masked to 11 bits, length limited to 8, time stamp and reserved 0.
  RawCanFrame(std::uint32_t id, std::uint8_t len, std::array<std::uint8_t, 8> data);

  /// The first min(len, 8) data bytes.
  std::span<const std::uint8_t> data_slice() const { return {data.data(), len < 8 ? len : std::size_t{8}}; }
  void write_to(std::uint8_t* out) const;              // 20 bytes
  static RawCanFrame read_from(const std::uint8_t* in);  // 20 bytes, stored unchanged
  bool operator==(const RawCanFrame&) const = default;
};

/// Reply to an SDO or gateway-object request.
struct SdoResponse {
  std::uint32_t value = 0;  ///< value read or acknowledged, or the abort code when status is ABORT
  std::uint16_t index = 0;
  std::uint8_t node = 0;  ///< 0 for the gateway's own objects
  std::uint8_t sub = 0;
  std::uint8_t status = 0;  ///< kSdoStatusOk, kSdoStatusTimeout, kSdoStatusAbort
  std::uint32_t key() const { return sdo_key(node, index, sub); }
  bool operator==(const SdoResponse&) const = default;
};

/// One acceptance filter of the IAP tunnel; the words are sent in this order.
struct IapFilter {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  bool operator==(const IapFilter&) const = default;
};

/// The gateway's answer to a filter set, carried unchanged.
struct IapFilterAck {
  std::array<std::uint8_t, 2> bytes{};
  bool operator==(const IapFilterAck&) const = default;
};

/// Decoded 0x43 info reply.
struct GatewayInfo {
  std::uint8_t mode = 0;  ///< 1 = bootloader running; any other value = application running
  std::uint8_t second_byte = 0;
  std::uint16_t capabilities = 0;  ///< kCapCandleLight: the bootloader can write a candleLight section
  std::uint32_t word4 = 0;         ///< payload bytes 4..7, not interpreted
  std::uint32_t app_version = 0;
  std::uint32_t boot_version = 0;
  std::array<std::uint8_t, 16> reserved{};  ///< payload bytes 16..31, not interpreted
  bool valid = false;                       ///< the running application is valid

  bool bootloader_running() const { return mode == 1; }
  bool operator==(const GatewayInfo&) const = default;
};
inline constexpr std::uint16_t kCapCandleLight = 0x0002;
inline constexpr std::size_t kGatewayInfoSize = 36;

/// 0x07: start of a segmented upload.
struct UploadStart {
  std::uint8_t status = 0;  ///< 0 = started, else refused
  std::uint32_t word = 0;
  bool operator==(const UploadStart&) const = default;
};

/// 0x08: a piece of a segmented upload.
struct UploadData {
  std::uint32_t offset = 0;
  Bytes bytes;
  bool operator==(const UploadData&) const = default;
};

/// 0x11: frames received on the bus and the TX-FIFO level.
struct CanFrames {
  std::uint16_t tx_fifo_level = 0;
  std::vector<RawCanFrame> frames;
  bool operator==(const CanFrames&) const = default;
};

/// 0x41: answer to enter-update and boot-app.
struct ModeAck {
  std::uint16_t status = 0;  ///< 0 = accepted
  std::uint32_t value = 0;
  bool operator==(const ModeAck&) const = default;
};

/// 0x47: answer to flash begin, data and finish.
struct FlashAck {
  std::uint8_t status = 0;
  std::uint32_t value = 0;  ///< for 0x45: the offset up to which data was accepted
  bool operator==(const FlashAck&) const = default;
};

// ---- host to gateway --------------------------------------------------------------------------
Bytes encode_sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
Bytes encode_sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value);
Bytes encode_sdo_cancel(std::uint8_t node);
Bytes encode_sdo_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t first_byte = 0,
                        std::uint32_t last_word = 0);
/// More than 24 frames is a programming error ("Too many raw frames: {}"); callers split longer lists.
Bytes encode_can_batch(std::span<const RawCanFrame> frames);
Bytes encode_nmt(std::uint8_t node, std::uint8_t command_specifier);
Bytes encode_gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value);
Bytes encode_gateway_od_read(std::uint16_t index, std::uint8_t sub);
Bytes encode_can_send(const RawCanFrame& frame);
/// Sends at most three filters; an empty list clears the tunnel's filters.
Bytes encode_iap_filter_set(std::span<const IapFilter> filters);
Bytes encode_iap_raw_send(const RawCanFrame& frame);
Bytes encode_enter_update(std::uint32_t argument);
Bytes encode_info_request();
/// The two candleLight words follow only when `candle_len` is not 0 (24 instead of 16 bytes).
Bytes encode_flash_begin(std::uint32_t app_len, std::uint32_t app_crc, std::uint32_t app_version,
                         std::uint32_t candle_len, std::uint32_t candle_crc);
/// More than kMaxFlashChunk data bytes is a programming error (the frame would exceed 480 bytes).
Bytes encode_flash_data(std::uint32_t offset, std::span<const std::uint8_t> bytes);
Bytes encode_flash_finish(std::uint32_t crc);
Bytes encode_boot_app();

// ---- gateway to host --------------------------------------------------------------------------
std::optional<SdoResponse> decode_sdo_response(const RawFrame& f);
std::optional<UploadStart> decode_upload_start(const RawFrame& f);
std::optional<UploadData> decode_upload_data(const RawFrame& f);
/// Accepted only when the payload is 2 + 20·n bytes with n ≤ 24.
std::optional<CanFrames> decode_can_frames(const RawFrame& f);
/// kind << 24 | node << 16 | data.
std::optional<std::uint32_t> decode_node_event(const RawFrame& f);
std::optional<RawCanFrame> decode_can_frame(const RawFrame& f);
/// Accepted only when the payload is a multiple of 20 below 500 bytes; 0 bytes give an empty list.
std::optional<std::vector<RawCanFrame>> decode_iap_frames(const RawFrame& f);
std::optional<IapFilterAck> decode_iap_filter_ack(const RawFrame& f);
std::optional<ModeAck> decode_mode_ack(const RawFrame& f);
std::optional<GatewayInfo> decode_gateway_info(const RawFrame& f);
std::optional<FlashAck> decode_flash_ack(const RawFrame& f);

/// Node-event kinds of 0x21.
namespace node_event {
inline constexpr std::uint8_t kBootUp = 1;
inline constexpr std::uint8_t kHeartbeatLost = 2;
inline constexpr std::uint8_t kEmergency = 3;
inline constexpr std::uint8_t kNmtState = 4;
}  // namespace node_event

// Range checks of what a gateway reports: each gives the first number outside its range, none when
// every number holds. A frame that fails one is no gateway's and must not be taken as data.
/// A node above 127 or a status above kSdoStatusAbort.
std::optional<std::uint32_t> out_of_range(const SdoResponse& r);
/// An event kind outside 1..4, or node 0 or above 127 (decode_node_event's word).
std::optional<std::uint32_t> node_event_out_of_range(std::uint32_t word);
/// A CAN identifier past 11 bits or a length code above 8.
std::optional<std::uint32_t> out_of_range(const RawCanFrame& f);
/// A TX-FIFO level above kTxFifoSlots, or a frame out of range.
std::optional<std::uint32_t> out_of_range(const CanFrames& b);

// Little-endian helpers shared by encoders, decoders and the simulator.
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace canopen_gateway_sdk_codec
