#include "firmware_zip_guard.hpp"

#include <lzma.h>

#include <map>
#include <utility>

namespace orv_maintain::firmware::detail {

namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}
bool sig(std::span<const std::uint8_t> b, std::size_t at, std::uint8_t c, std::uint8_t d) {
  return at + 4 <= b.size() && b[at] == 'P' && b[at + 1] == 'K' && b[at + 2] == c && b[at + 3] == d;
}

constexpr std::uint16_t kLzma = 14;
constexpr std::uint16_t kXz = 95;

struct Candidate {
  std::size_t data;  // first byte of the compressed data
  std::uint16_t method;
  std::string name;
  std::optional<std::size_t> index;  // central-directory position, when known
};

/// Start of the data behind the local header at `offset`, when one is there.
std::optional<std::size_t> data_start(std::span<const std::uint8_t> b, std::uint64_t offset) {
  if (offset > b.size() || !sig(b, static_cast<std::size_t>(offset), 3, 4) || offset + 30 > b.size()) return {};
  const auto at = static_cast<std::size_t>(offset);
  const std::size_t start = at + 30 + le16(b, at + 26) + le16(b, at + 28);
  if (start > b.size()) return {};
  return start;
}

/// The local-header offset of a central-directory record, with its ZIP64 extra field applied.
std::uint64_t cd_offset(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t offset = le32(b, at + 42);
  if (offset != 0xFFFFFFFFu) return offset;
  const std::size_t name_len = le16(b, at + 28), extra_len = le16(b, at + 30);
  std::size_t p = at + 46 + name_len;
  const std::size_t end = std::min(b.size(), p + extra_len);
  while (p + 4 <= end) {
    const std::uint16_t id = le16(b, p), size = le16(b, p + 2);
    if (id == 0x0001) {
      // Present in order, only for the fields that overflowed: sizes first, then the offset.
      std::size_t q = p + 4;
      if (le32(b, at + 24) == 0xFFFFFFFFu) q += 8;
      if (le32(b, at + 20) == 0xFFFFFFFFu) q += 8;
      if (q + 8 <= end && q + 8 <= p + 4 + size) return le64(b, q);
      return offset;
    }
    p += 4 + size;
  }
  return offset;
}

std::optional<std::string> check(std::span<const std::uint8_t> b, const Candidate& c, std::uint64_t& budget) {
  const auto data = b.subspan(c.data);
  if (c.method == kLzma) {
    // version (2), properties size (2), then lc/lp/pb and the 32-bit dictionary size.
    if (data.size() >= 9 && le32(data, 5) > kMaxDecoderMemory)
      return "LZMA dictionary larger than the decoder memory limit";
    return {};
  }
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kMaxDecoderMemory, 0) != LZMA_OK) return {};
  std::uint8_t out[16 * 1024];
  s.next_in = data.data();
  s.avail_in = data.size();
  std::uint64_t produced = 0;
  std::optional<std::string> verdict;
  for (;;) {
    s.next_out = out;
    s.avail_out = sizeof out;
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    produced += sizeof out - s.avail_out;
    budget -= std::min<std::uint64_t>(budget, sizeof out - s.avail_out);
    if (budget == 0) {
      // Many headers pointing into the same stream must not make the check itself slow.
      verdict = "compressed entries expand beyond the package limits";
      break;
    }
    if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR) {
      verdict = "XZ stream needs more decoder memory than allowed";
      break;
    }
    // Other faults and oversized output are reported by the real read.
    if (r != LZMA_OK || produced > kMaxImageBytes) break;
  }
  lzma_end(&s);
  return verdict;
}

}  // namespace

std::optional<GuardFailure> check_decoder_memory(std::span<const std::uint8_t> b) {
  // Every header that the ZIP reader could act on is looked at: local headers anywhere, and the
  // local header each central-directory record points to, so no layout trick avoids the check.
  std::map<std::pair<std::size_t, std::uint16_t>, Candidate> candidates;
  std::size_t cd_index = 0;
  for (std::size_t at = 0; at + 4 <= b.size(); ++at) {
    if (b[at] != 'P' || b[at + 1] != 'K') continue;
    if (sig(b, at, 3, 4) && at + 30 <= b.size()) {
      const std::uint16_t method = le16(b, at + 8);
      if (method != kLzma && method != kXz) continue;
      if (auto start = data_start(b, at)) {
        const std::size_t name_len = std::min<std::size_t>(le16(b, at + 26), b.size() - std::min(b.size(), at + 30));
        std::string name(reinterpret_cast<const char*>(b.data()) + at + 30, name_len);
        candidates.try_emplace({*start, method}, Candidate{*start, method, std::move(name), {}});
      }
    } else if (sig(b, at, 1, 2) && at + 46 <= b.size()) {
      const std::size_t index = cd_index++;
      const std::uint16_t method = le16(b, at + 10);
      if (method != kLzma && method != kXz) continue;
      if (auto start = data_start(b, cd_offset(b, at))) {
        const std::size_t name_len = std::min<std::size_t>(le16(b, at + 28), b.size() - (at + 46));
        std::string name(reinterpret_cast<const char*>(b.data()) + at + 46, name_len);
        candidates.insert_or_assign({*start, method}, Candidate{*start, method, std::move(name), index});
      }
    }
  }
  std::uint64_t budget = kMaxImageBytes + kMaxInfoBytes + (1u << 20);
  for (const auto& [key, c] : candidates) {
    if (auto why = check(b, c, budget)) return GuardFailure{c.name, c.index, std::move(*why)};
  }
  return {};
}

}  // namespace orv_maintain::firmware::detail
