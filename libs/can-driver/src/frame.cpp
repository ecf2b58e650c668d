/*
 * Builds frames by one path: classic decodes the raw identifier and hands over to with_id, which
 * refuses more than 8 bytes before it copies into the fixed array.
 */
#include "can_driver/frame.hpp"

namespace can_driver::frame {

std::expected<CanFrame, error::CanError> CanFrame::with_id(CanId id, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxData) return std::unexpected(error::CanError(error::CanError::Kind::InvalidDataLength));
  CanFrame f;
  f.id_ = id;
  std::ranges::copy(data, f.data_.begin());
  f.len_ = static_cast<std::uint8_t>(data.size());
  return f;
}

std::expected<CanFrame, error::CanError> CanFrame::classic(std::uint32_t raw_id, std::span<const std::uint8_t> data) {
  return with_id(CanId::from_raw(raw_id), data);
}

}  // namespace can_driver::frame
