// Frames decoded per second from a large buffer with 10% garbage, against a plain memchr scan for
// the sync byte over the same buffer. Goal: the decoder stays within 10x of the scan.
#include <canopen_gateway_sdk_codec/commands.hpp>
#include <canopen_gateway_sdk_codec/frame.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

namespace codec = canopen_gateway_sdk_codec;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the shortest of the runs, which drops those slowed by other work on the machine. The
// callable runs several times, so each one passed in resets its own counter first, and the count
// left afterwards is that of the last run.
template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kTarget = 32u << 20;
  // A fixed seed gives the same sequence on each start, so figures from different builds refer to
  // the same buffer.
  std::mt19937 rng(7);
  codec::Bytes buf;
  buf.reserve(kTarget + 1024);
  std::size_t frames = 0;
  std::size_t garbage = 0;
  // Traffic mix of a busy link: SDO responses, node events and received CAN batches.
  while (buf.size() < kTarget) {
    codec::Bytes f;
    switch (rng() % 4) {
      case 0: f = codec::encode_frame(0x03, 5, codec::Bytes{0x41, 0x60, 0, 0, 1, 2, 3, 4}); break;
      case 1: f = codec::encode_frame(0x21, 3, codec::Bytes{4, 5, 0}); break;
      // Two of the four values land here, so about half of the frames are batches. With 1 to 8
      // entries of 20 bytes after a two-byte head, the payload runs from 22 to 162 bytes.
      default: {
        std::vector<codec::RawCanFrame> can(1 + rng() % 8, codec::RawCanFrame(0x181, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
        codec::Bytes p{3, 0};
        for (auto& c : can) {
          // Grow first, then ask for data() again: resize may move the storage, and the entry goes
          // into the last 20 bytes.
          p.resize(p.size() + 20);
          c.write_to(p.data() + p.size() - 20);
        }
        f = codec::encode_frame(0x11, 0, p);
      }
    }
    buf.insert(buf.end(), f.begin(), f.end());
    ++frames;
    // About one garbage byte for every nine frame bytes.
    std::size_t g = f.size() / 9;
    // The remainder keeps garbage between 0x00 and 0xA9, so it never contains the sync byte 0xAA
    // and cannot look like the start of a frame. A 90-byte frame is followed by 10 such bytes, a
    // tenth of the total.
    for (std::size_t i = 0; i < g; ++i) buf.push_back(static_cast<std::uint8_t>(rng() % 0xAA));
    garbage += g;
  }

  std::size_t decoded = 0;
  const double t_dec = best_seconds(5, [&] {
    codec::FrameDecoder d;
    decoded = 0;
    // Reads of 256 bytes cut frames at arbitrary places, so the decoder has to carry a partial
    // frame from one push to the next. That is why one decoder lives for the whole pass. The last
    // read may be shorter.
    for (std::size_t at = 0; at < buf.size(); at += 256)
      d.push(std::span(buf).subspan(at, std::min<std::size_t>(256, buf.size() - at)),
             [&](codec::DecodeResult&& r) { decoded += r.has_value(); });
  });
  std::size_t decoded_bytewise = 0;
  const double t_byte = best_seconds(3, [&] {
    codec::FrameDecoder d;
    decoded_bytewise = 0;
    // Same buffer, one byte per call; a result is counted only if it holds a frame and not an
    // error.
    for (auto b : buf)
      if (auto r = d.push_byte(b)) decoded_bytewise += r->has_value();
  });
  std::size_t syncs = 0;
  const double t_scan = best_seconds(5, [&] {
    syncs = 0;
    const std::uint8_t* p = buf.data();
    const std::uint8_t* end = p + buf.size();
    while (p < end) {
      // Each hit restarts the search one byte further on. Sync values inside frames count as well,
      // so this total may exceed the number of frames.
      auto* q = static_cast<const std::uint8_t*>(std::memchr(p, 0xAA, static_cast<std::size_t>(end - p)));
      if (!q) break;
      ++syncs;
      p = q + 1;
    }
  });

  fmt::print("buffer: {:.1f} MiB, {} frames, {:.1f}% garbage\n", buf.size() / 1048576.0, frames,
             100.0 * static_cast<double>(garbage) / static_cast<double>(buf.size()));
  fmt::print("decoder (256-byte reads): {} frames, {:.2f} M frames/s, {:.0f} MiB/s\n", decoded,
             decoded / t_dec / 1e6, buf.size() / t_dec / 1048576.0);
  fmt::print("decoder (byte by byte):   {} frames, {:.2f} M frames/s, {:.0f} MiB/s\n", decoded_bytewise,
             decoded_bytewise / t_byte / 1e6, buf.size() / t_byte / 1048576.0);
  fmt::print("memchr scan:              {} sync bytes, {:.0f} MiB/s\n", syncs, buf.size() / t_scan / 1048576.0);
  // Both conditions must hold: 30 ms of decoding against 4 ms of scanning is 7.5x and passes, but
  // only if no frame was lost. The byte-by-byte pass is printed without affecting the verdict.
  const bool ok = decoded == frames && t_dec / t_scan <= 10.0;
  fmt::print("ratio decoder / memchr: {:.1f}x; goal at most 10x with every frame decoded: {}; byte by byte: {:.1f}x\n",
             t_dec / t_scan, ok ? "ok" : (decoded == frames ? "OVER GOAL" : "FRAMES LOST"), t_byte / t_scan);
  // Exit status 1 means the frame count differs, 2 means only the speed goal was missed.
  return decoded == frames ? (ok ? 0 : 2) : 1;
}
