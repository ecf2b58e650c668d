#pragma once
// LZMA and XZ decoders size their dictionary from the data: a crafted entry could ask for gigabytes.
// This check finds such entries before the ZIP reader decodes anything.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orv_maintain/firmware.hpp"

namespace orv_maintain::firmware::detail {

inline constexpr std::uint64_t kMaxDecoderMemory = 256u << 20;

struct GuardFailure {
  std::string name;                  // entry name as recorded
  std::optional<std::size_t> index;  // central-directory position, when known
  std::string reason;
};

std::optional<GuardFailure> check_decoder_memory(std::span<const std::uint8_t> zip);

}  // namespace orv_maintain::firmware::detail
