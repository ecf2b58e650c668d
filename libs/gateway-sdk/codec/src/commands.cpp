/*
 * Turns typed arguments into complete wire frames, and received frames back into typed values. An
 * encoder lays out its payload, low byte first for wider numbers, and hands it to encode_frame,
 * which adds the sync bytes, length and checksum. A decoder looks only at the command code and
 * payload length of a RawFrame and answers nullopt when they do not fit. Field values are judged
 * separately by the out_of_range functions, which return the first offending value, so a caller
 * decodes first and checks ranges second. Nothing here keeps state between calls.
 */
#include "canopen_gateway_sdk_codec/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace canopen_gateway_sdk_codec {

// The id is cut to 11 bits and the length capped at the eight data bytes: id 0x1234 with length 12
// becomes 0x234 with length 8.
RawCanFrame::RawCanFrame(std::uint32_t id_in, std::uint8_t len_in, std::array<std::uint8_t, 8> data_in)
    : id(id_in & 0x7FF), len(std::min<std::uint8_t>(len_in, 8)), data(data_in) {}

// The caller must supply kRawCanFrameSize writable bytes. All eight data bytes go out whatever len
// says, so each frame has the same size and batches can be indexed by multiplication.
void RawCanFrame::write_to(std::uint8_t* out) const {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(timestamp_us >> (8 * i));
  out[8] = len;
  std::copy(reserved.begin(), reserved.end(), out + 9);
  std::copy(data.begin(), data.end(), out + 12);
}

// Keeps id and length as received, without the constructor's mask and cap, so that out_of_range
// can still report a length of 12. Callers check the input size beforehand.
RawCanFrame RawCanFrame::read_from(const std::uint8_t* in) {
  RawCanFrame f;
  f.id = get_u32(in);
  f.timestamp_us = get_u32(in + 4);
  f.len = in[8];
  std::copy(in + 9, in + 12, f.reserved.begin());
  std::copy(in + 12, in + 20, f.data.begin());
  return f;
}

namespace {

Bytes index_sub(std::uint16_t index, std::uint8_t sub) {
  Bytes p;
  // Leaves room for the size byte and four-byte value that the write encoders append to these
  // three bytes.
  p.reserve(8);
  put_u16(p, index);
  p.push_back(sub);
  return p;
}

Bytes one_frame(std::uint8_t code, const RawCanFrame& frame) {
  std::uint8_t p[kRawCanFrameSize];
  frame.write_to(p);
  return encode_frame(code, 0, p);
}

std::vector<RawCanFrame> read_frames(const std::uint8_t* p, std::size_t n) {
  std::vector<RawCanFrame> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(RawCanFrame::read_from(p + i * kRawCanFrameSize));
  return out;
}

}  // namespace

Bytes encode_sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  return encode_frame(cmd::kSdoRead, node, index_sub(index, sub));
}

// The node travels in the frame's seq byte, not in the payload. Four value bytes are sent whatever
// size says: 1000 with size 4 to 0x6081:00 gives 81 60 00 04 E8 03 00 00.
Bytes encode_sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                       std::uint32_t value) {
  Bytes p = index_sub(index, sub);
  p.push_back(size);
  put_u32(p, value);
  return encode_frame(cmd::kSdoWrite, node, p);
}

Bytes encode_sdo_cancel(std::uint8_t node) { return encode_frame(cmd::kSdoCancel, node, {}); }

Bytes encode_sdo_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t first_byte,
                        std::uint32_t last_word) {
  Bytes p;
  p.push_back(first_byte);
  put_u16(p, index);
  p.push_back(sub);
  put_u32(p, last_word);
  return encode_frame(cmd::kSdoUpload, node, p);
}

Bytes encode_can_batch(std::span<const RawCanFrame> frames) {
  // Too many frames end the process instead of being cut off. The limit of 24 frames of 20 bytes
  // fills the 480-byte payload exactly.
  if (frames.size() > kMaxBatchFrames) programming_error(fmt::format("Too many raw frames: {}", frames.size()));
  Bytes p(frames.size() * kRawCanFrameSize);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].write_to(p.data() + i * kRawCanFrameSize);
  return encode_frame(cmd::kCanBatch, 0, p);
}

Bytes encode_nmt(std::uint8_t node, std::uint8_t command_specifier) {
  const std::uint8_t p[1] = {command_specifier};
  return encode_frame(cmd::kNmt, node, p);
}

Bytes encode_gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) {
  Bytes p = index_sub(index, sub);
  p.push_back(size);
  put_u32(p, value);
  return encode_frame(cmd::kGatewayOdWrite, 0, p);
}

Bytes encode_gateway_od_read(std::uint16_t index, std::uint8_t sub) {
  return encode_frame(cmd::kGatewayOdRead, 0, index_sub(index, sub));
}

Bytes encode_can_send(const RawCanFrame& frame) { return one_frame(cmd::kCanSend, frame); }

Bytes encode_iap_filter_set(std::span<const IapFilter> filters) {
  // Filters beyond the limit are dropped without an error. The count byte is taken after this cut,
  // so it matches the pairs that follow; an empty list sends the single byte 00.
  const std::size_t n = std::min(filters.size(), kMaxIapFilters);
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    put_u16(p, filters[i].first);
    put_u16(p, filters[i].second);
  }
  return encode_frame(cmd::kIapFilterSet, 0, p);
}

Bytes encode_iap_raw_send(const RawCanFrame& frame) { return one_frame(cmd::kIapRawSend, frame); }

Bytes encode_enter_update(std::uint32_t argument) {
  Bytes p;
  put_u32(p, kEnterUpdateGuard);
  put_u32(p, argument);
  return encode_frame(cmd::kEnterUpdate, 0, p);
}

Bytes encode_info_request() { return encode_frame(cmd::kInfoRequest, 0, {}); }

Bytes encode_flash_begin(std::uint32_t app_len, std::uint32_t app_crc, std::uint32_t app_version,
                         std::uint32_t candle_len, std::uint32_t candle_crc) {
  Bytes p;
  put_u32(p, app_len);
  put_u32(p, app_crc);
  put_u32(p, app_version);
  // This zero word holds its place in both forms of the payload, so the optional pair starts at
  // offset 16.
  put_u32(p, 0);
  // A zero candle_len leaves out both words, and candle_crc is then ignored: 16 payload bytes
  // instead of 24.
  if (candle_len != 0) {
    put_u32(p, candle_len);
    put_u32(p, candle_crc);
  }
  return encode_frame(cmd::kFlashBegin, 0, p);
}

Bytes encode_flash_data(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  // The offset word takes four bytes of the payload limit. The message counts it too, so a chunk
  // of 477 bytes reports 481 > 480.
  if (bytes.size() > kMaxFlashChunk)
    programming_error(fmt::format("Payload too long: {} > {}", bytes.size() + 4, kMaxPayload));
  Bytes p;
  p.reserve(4 + bytes.size());
  put_u32(p, offset);
  p.insert(p.end(), bytes.begin(), bytes.end());
  return encode_frame(cmd::kFlashData, 0, p);
}

Bytes encode_flash_finish(std::uint32_t crc) {
  Bytes p;
  put_u32(p, crc);
  return encode_frame(cmd::kFlashFinish, 0, p);
}

Bytes encode_boot_app() { return encode_frame(cmd::kBootApp, 0, {}); }

// Extra payload bytes are ignored. The node comes from seq; index, sub, status and value sit at
// offsets 0, 2, 3 and 4.
std::optional<SdoResponse> decode_sdo_response(const RawFrame& f) {
  if (f.cmd != cmd::kSdoResponse || f.payload.size() < 8) return std::nullopt;
  const auto* p = f.payload.data();
  return SdoResponse{get_u32(p + 4), get_u16(p), f.seq, p[2], p[3]};
}

std::optional<UploadStart> decode_upload_start(const RawFrame& f) {
  if (f.cmd != cmd::kUploadStart || f.payload.size() < 5) return std::nullopt;
  return UploadStart{f.payload[0], get_u32(f.payload.data() + 1)};
}

std::optional<UploadData> decode_upload_data(const RawFrame& f) {
  if (f.cmd != cmd::kUploadData || f.payload.size() < 4) return std::nullopt;
  // A payload of exactly four bytes is accepted and yields an empty chunk.
  return UploadData{get_u32(f.payload.data()), Bytes(f.payload.begin() + 4, f.payload.end())};
}

std::optional<CanFrames> decode_can_frames(const RawFrame& f) {
  if (f.cmd != cmd::kCanFrames || f.payload.size() < 2) return std::nullopt;
  const std::size_t body = f.payload.size() - 2;
  // After the two-byte level only whole frames may follow: 22 bytes hold one frame, while 21 or 23
  // are refused.
  if (body % kRawCanFrameSize != 0 || body / kRawCanFrameSize > kMaxBatchFrames) return std::nullopt;
  return CanFrames{get_u16(f.payload.data()), read_frames(f.payload.data() + 2, body / kRawCanFrameSize)};
}

std::optional<std::uint32_t> decode_node_event(const RawFrame& f) {
  if (f.cmd != cmd::kNodeEvent || f.payload.size() < 3) return std::nullopt;
  // Packs the kind into the top byte, the node from seq below it and the data into the low half:
  // 03 10 81 with seq 4 gives 0x03048110.
  return (static_cast<std::uint32_t>(f.payload[0]) << 24) | (static_cast<std::uint32_t>(f.seq) << 16) |
         get_u16(f.payload.data() + 1);
}

std::optional<std::uint32_t> out_of_range(const SdoResponse& r) {
  if (r.node > kMaxNodeId) return r.node;
  if (r.status > kSdoStatusAbort) return r.status;
  return std::nullopt;
}

// Takes apart the word that decode_node_event packs. Node 0 is refused here, although the
// SdoResponse check lets it pass.
std::optional<std::uint32_t> node_event_out_of_range(std::uint32_t word) {
  const auto kind = static_cast<std::uint8_t>(word >> 24);
  const auto node = static_cast<std::uint8_t>(word >> 16);
  if (kind < node_event::kBootUp || kind > node_event::kNmtState) return kind;
  if (node == 0 || node > kMaxNodeId) return node;
  return std::nullopt;
}

std::optional<std::uint32_t> out_of_range(const RawCanFrame& f) {
  if (f.id > 0x7FF) return f.id;
  if (f.len > 8) return f.len;
  return std::nullopt;
}

std::optional<std::uint32_t> out_of_range(const CanFrames& b) {
  if (b.tx_fifo_level > kTxFifoSlots) return b.tx_fifo_level;
  for (const auto& f : b.frames)
    if (const auto v = out_of_range(f)) return v;
  return std::nullopt;
}

std::optional<RawCanFrame> decode_can_frame(const RawFrame& f) {
  if (f.cmd != cmd::kCanFrame || f.payload.size() < kRawCanFrameSize) return std::nullopt;
  return RawCanFrame::read_from(f.payload.data());
}

std::optional<std::vector<RawCanFrame>> decode_iap_frames(const RawFrame& f) {
  if (f.cmd != cmd::kIapFrames) return std::nullopt;
  const std::size_t n = f.payload.size();
  // Together with the multiple-of-20 rule, the bound of 500 admits at most 480 bytes, or 24
  // frames. An empty payload is accepted and gives an empty list.
  if (n % kRawCanFrameSize != 0 || n >= 500) return std::nullopt;
  return read_frames(f.payload.data(), n / kRawCanFrameSize);
}

std::optional<IapFilterAck> decode_iap_filter_ack(const RawFrame& f) {
  if (f.cmd != cmd::kIapFilterAck || f.payload.size() < 2) return std::nullopt;
  return IapFilterAck{{f.payload[0], f.payload[1]}};
}

std::optional<ModeAck> decode_mode_ack(const RawFrame& f) {
  if (f.cmd != cmd::kModeAck || f.payload.size() < 8) return std::nullopt;
  // Bytes 2 and 3 are skipped: 01 00 FF FF 78 56 34 12 gives 1 and 0x12345678.
  return ModeAck{get_u16(f.payload.data()), get_u32(f.payload.data() + 4)};
}

std::optional<GatewayInfo> decode_gateway_info(const RawFrame& f) {
  if (f.cmd != cmd::kInfoReply || f.payload.size() < kGatewayInfoSize) return std::nullopt;
  const auto* p = f.payload.data();
  GatewayInfo info;
  info.mode = p[0];
  info.second_byte = p[1];
  info.capabilities = get_u16(p + 2);
  info.word4 = get_u32(p + 4);
  info.app_version = get_u32(p + 8);
  info.boot_version = get_u32(p + 12);
  std::copy(p + 16, p + 32, info.reserved.begin());
  // Any non-zero byte counts as valid, not just 1.
  info.valid = p[32] != 0;
  return info;
}

std::optional<FlashAck> decode_flash_ack(const RawFrame& f) {
  if (f.cmd != cmd::kFlashAck || f.payload.size() < 8) return std::nullopt;
  return FlashAck{f.payload[0], get_u32(f.payload.data() + 4)};
}

}  // namespace canopen_gateway_sdk_codec
