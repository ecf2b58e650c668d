// Feeds arbitrary bytes to the gateway stream decoder, byte-wise and in chunks, and checks that both
// ways agree and that every frame it returns carries a correct envelope.
#include <canopen_gateway_sdk_codec/commands.hpp>
#include <canopen_gateway_sdk_codec/frame.hpp>

#include <cstdlib>
#include <vector>

namespace codec = canopen_gateway_sdk_codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size of the second pass.
  const std::size_t chunk = 1 + data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);

  codec::FrameDecoder bytewise;
  std::vector<codec::DecodeResult> a;
  for (auto b : in) {
    if (auto r = bytewise.push_byte(b)) a.push_back(std::move(*r));
    if (bytewise.buffered() > 2 * codec::kMaxFrame) std::abort();
  }
  codec::FrameDecoder chunked;
  std::vector<codec::DecodeResult> b;
  for (std::size_t at = 0; at < in.size(); at += chunk)
    chunked.push(in.subspan(at, std::min(chunk, in.size() - at)), [&](codec::DecodeResult&& r) { b.push_back(std::move(r)); });
  if (a != b) std::abort();

  for (const auto& r : a) {
    if (!r) {
      if (r.error().kind != codec::DecodeError::Kind::CrcMismatch) std::abort();
      continue;
    }
    // Re-encoding a decoded frame must give a frame that decodes to itself.
    auto wire = codec::encode_frame(r->cmd, r->seq, r->payload);
    codec::FrameDecoder again;
    std::optional<codec::DecodeResult> back;
    for (auto x : wire) back = again.push_byte(x);
    if (!back || !*back || **back != *r) std::abort();
    // The reply decoders must cope with any payload.
    (void)codec::decode_sdo_response(*r);
    (void)codec::decode_upload_data(*r);
    (void)codec::decode_can_frames(*r);
    (void)codec::decode_iap_frames(*r);
    (void)codec::decode_gateway_info(*r);
    (void)codec::decode_node_event(*r);
    (void)codec::decode_can_frame(*r);
  }
  return 0;
}
