/*
 * Simulates a CAN node's bootloader as a passive state machine: on_frame turns a request into
 * reply frames, on_time yields the periodic RESET announcement, and next_due tells when the next
 * one is wanted. Nothing here sends, waits or locks, so the caller carries the frames and
 * serialises the calls. An upgrade opens a block with kWriteMemory, fills it with
 * kWriteMemoryData, checks the image with kUpgradeFinish and leaves with kJumpToApp, after which
 * the device neither answers nor announces. Configured faults can swallow or refuse a request
 * before handle sees it.
 */
#include "sim/bootloader.hpp"

#include <algorithm>

namespace sim::bootloader {

namespace {
// Least significant byte first, as get_u32 reads it back: 0x08004000 goes out as 00 40 00 08.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The caller must have checked that d holds at least four bytes.
std::uint32_t get_u32(std::span<const std::uint8_t> d) {
  return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
}
}  // namespace

// Reflected CRC-32 as zlib computes it: the ASCII text 123456789 gives 0xCBF43926 and empty input
// gives 0. The table is built once, on the first call.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Device::Device(Config config) : config_(config), settings_(config.settings), saved_(config.settings) {}

// Answers carry the request's own code plus the node number; data past eight bytes is cut off, as
// a classic frame holds no more.
CanFrame Device::reply(std::uint32_t code, std::span<const std::uint8_t> data) const {
  return *CanFrame::classic(code + node_, data.first(std::min<std::size_t>(data.size(), 8)));
}
CanFrame Device::ack(std::uint32_t code) const {
  const std::uint8_t b[] = {kAck};
  return reply(code, b);
}
CanFrame Device::nack(std::uint32_t code) const {
  const std::uint8_t b[] = {kNack};
  return reply(code, b);
}

// Code 0 means no fault. A negative nth hits each request of the code, otherwise the zero-based
// count must match: nth = 1 hits the second.
bool Device::hit(std::uint32_t fault_code, std::uint32_t code, int count) const {
  return fault_code != 0 && fault_code == code && (faults_.nth < 0 || faults_.nth == count);
}

std::vector<CanFrame> Device::on_frame(const CanFrame& frame, Clock::time_point now) {
  std::vector<CanFrame> out;
  if (in_app_) return out;
  const std::uint32_t id = frame.id().value();
  const auto d = frame.data();
  // Matched by UUID, not node number, so a device still at node 0 can be reached. No direct reply:
  // the early RESET frame shows the new number.
  if (id == code::kSetNodeId) {
    if (d.size() >= 8 && get_u32(d) == config_.uuid) {
      received_.push_back(frame);
      node_ = d[4] & 0x7F;
      next_reset_ = now;  // announce under the new node number soon
    }
    return out;
  }
  const std::uint32_t code = id & 0x780;
  // Identifier 0x185 splits into code 0x180 and node 5. Node 0 means no number yet, and kReset is
  // what the device itself sends, never a request.
  if (node_ == 0 || (id & 0x7F) != node_ || code == code::kReset) return out;
  received_.push_back(frame);
  // Counted before the faults apply, so swallowed and refused requests move the count on too.
  const int count = request_counts_[code]++;
  if (faults_.silent || hit(faults_.no_reply_code, code, count)) return out;
  if (hit(faults_.nack_code, code, count)) {
    out.push_back(nack(code));
    return out;
  }
  handle(code, d, out);
  return out;
}

void Device::handle(std::uint32_t code, std::span<const std::uint8_t> d, std::vector<CanFrame>& out) {
  switch (code) {
    case code::kGetInfo: {
      std::vector<std::uint8_t> block;
      const std::uint32_t values[] = {config_.firmware_version, config_.jump_address, config_.write_base,
                                      config_.tag3_value, config_.page_size};
      for (std::uint8_t tag = 0; tag < 5; ++tag) {
        block.push_back(tag);
        put_u32(block, values[tag]);
      }
      block.resize(std::min(block.size(), faults_.info_bytes));
      // The ACK byte leaves room for seven. Of the full 25 bytes (five tags with four bytes each),
      // 18 then follow in frames of 8, 8 and 2.
      const std::size_t first = std::min({block.size(), faults_.info_bytes_in_ack, std::size_t{7}});
      std::vector<std::uint8_t> f{kAck};
      f.insert(f.end(), block.begin(), block.begin() + first);
      out.push_back(reply(code, f));
      for (std::size_t at = first; at < block.size(); at += 8) {
        const std::size_t n = std::min<std::size_t>(8, block.size() - at);
        out.push_back(reply(code, std::span(block).subspan(at, n)));
      }
      return;
    }
    case code::kWriteMemory: {
      if (d.size() < 8) return out.push_back(nack(code));
      const std::uint32_t address = get_u32(d), length = get_u32(d.subspan(4));
      const bool aligned = config_.page_size != 0 && address >= config_.write_base &&
                           (address - config_.write_base) % config_.page_size == 0;
      // With write_base 0x1000 and page_size 0x800, address 0x1800 passes and 0x1900 is refused. A
      // refusal leaves a block already open as it was.
      if (!aligned || length == 0 || length > std::uint64_t(config_.page_size) + 28) return out.push_back(nack(code));
      block_address_ = address;  // an unfinished block is abandoned
      block_length_ = length;
      block_.clear();
      finished_ok_ = false;
      return out.push_back(ack(code));
    }
    case code::kWriteMemoryData: {
      // A chunk that would overrun the block is refused whole; the block stays open for one that
      // fits.
      if (!block_address_ || d.empty() || block_.size() + d.size() > block_length_) return out.push_back(nack(code));
      block_.insert(block_.end(), d.begin(), d.end());
      if (block_.size() == block_length_) {
        // Keyed by start address, so writing a page again replaces it. An empty block_address_
        // marks that no block is open.
        blocks_[*block_address_] = std::move(block_);
        block_.clear();
        block_address_.reset();
      }
      return out.push_back(ack(code));
    }
    case code::kUpgradeFinish: {
      const auto image = flash();
      finished_ok_ = !block_address_ && (!config_.image_crc || crc32(image) == *config_.image_crc);
      return out.push_back(finished_ok_ ? ack(code) : nack(code));
    }
    case code::kJumpToApp: {
      if (d.size() < 4 || get_u32(d) != config_.jump_address) return out.push_back(nack(code));
      jumped_to_ = get_u32(d);
      // The ACK still goes out: in_app_ is looked at only on the next frame or tick.
      in_app_ = true;
      return out.push_back(ack(code));
    }
    case code::kFlashLed:
      ++led_flashes_;
      return out.push_back(ack(code));
    case code::kReadSettings: {
      if (d.empty() || d[0] > 2) {
        const std::uint8_t r[] = {kNack, d.empty() ? std::uint8_t{0} : d[0]};
        return out.push_back(reply(code, r));
      }
      std::vector<std::uint8_t> r{kAck, d[0]};
      put_u32(r, settings_[d[0]]);
      return out.push_back(reply(code, r));
    }
    case code::kWriteSettings: {
      if (d.size() < 5 || d[0] > 2) return out.push_back(nack(code));
      settings_[d[0]] = get_u32(d.subspan(1));
      return out.push_back(ack(code));
    }
    case code::kSaveSettings:
      saved_ = settings_;
      return out.push_back(ack(code));
    default:
      return;  // not a request this bootloader knows
  }
}

std::vector<CanFrame> Device::on_time(Clock::time_point now) {
  std::vector<CanFrame> out;
  if (in_app_) return out;
  if (next_reset_ && now < *next_reset_) return out;
  // Counted from now, so a late call causes no burst. It moves on even when silent, or next_due
  // would stay in the past and keep waking the caller.
  next_reset_ = now + config_.reset_period;
  if (faults_.silent) return out;
  std::vector<std::uint8_t> d;
  put_u32(d, config_.uuid);
  d.push_back(static_cast<std::uint8_t>(config_.version & 0xFF));
  d.push_back(static_cast<std::uint8_t>(config_.version >> 8));
  d.push_back(static_cast<std::uint8_t>(config_.product_id & 0xFF));
  d.push_back(static_cast<std::uint8_t>(config_.product_id >> 8));
  out.push_back(*CanFrame::classic(code::kReset + node_, d));
  return out;
}

// Also empty until on_time has run once or a node number was set; the first on_time announces at
// once.
std::optional<Clock::time_point> Device::next_due() const {
  if (in_app_) return std::nullopt;
  return next_reset_;
}

std::vector<std::uint8_t> Device::flash() const {
  std::vector<std::uint8_t> image;
  for (const auto& [address, bytes] : blocks_) image.insert(image.end(), bytes.begin(), bytes.end());
  return image;
}

// Node number, settings, request counts and received frames are kept.
void Device::reset_upgrade() {
  blocks_.clear();
  block_.clear();
  block_address_.reset();
  finished_ok_ = false;
  in_app_ = false;
  jumped_to_ = 0;
}

}  // namespace sim::bootloader
