/*
 * Turns a device snapshot into the row shown for that device. One path builds a fresh row and the
 * other refreshes an existing one; both end in apply_progress, which derives the status from the
 * upgrade progress, if there is one. The available firmware must be copied before that step,
 * because it decides between the idle states Updatable and Online.
 */
#include "orv_maintain/model.hpp"

#include <fmt/format.h>

namespace orv_maintain::model {

// The version inside info wins over the snapshot's own. Only the low 16 bits are shown, so 0x0102
// gives "1.2".
std::string DeviceUi::version_text_of(const DeviceSnapshot& snapshot) {
  const std::uint32_t v = snapshot.info ? snapshot.info->firmware_version : snapshot.version;
  return fmt::format("{}.{}", (v >> 8) & 0xFF, v & 0xFF);
}

DeviceUi DeviceUi::from_snapshot(const DeviceSnapshot& snapshot) {
  DeviceUi row;
  row.uuid = snapshot.uuid;
  row.node_id = snapshot.node_id;
  row.product_id = snapshot.product_id;
  row.version_text = version_text_of(snapshot);
  row.can_id = snapshot.can_id;
  row.can_baudrate = snapshot.can_baudrate;
  row.protocol = snapshot.protocol;
  row.available_firmware = snapshot.available_firmware;
  row.status = DeviceStatus::Online{};
  row.percent = 0;
  row.error.reset();
  row.apply_progress(snapshot);
  return row;
}

// Leaves uuid alone, and leaves status, percent and error to apply_progress, so a finished
// upgrade's result survives a refresh.
void DeviceUi::update_from(const DeviceSnapshot& snapshot) {
  product_id = snapshot.product_id;
  node_id = snapshot.node_id;
  version_text = version_text_of(snapshot);
  can_id = snapshot.can_id;
  can_baudrate = snapshot.can_baudrate;
  protocol = snapshot.protocol;
  available_firmware = snapshot.available_firmware;
  apply_progress(snapshot);
}

void DeviceUi::apply_progress(const DeviceSnapshot& snapshot) {
  if (!snapshot.progress) {
    // The end of an upgrade stays on screen until another upgrade starts.
    if (!status.is<DeviceStatus::Completed>() && !status.is<DeviceStatus::Failed>()) {
      if (available_firmware)
        status = DeviceStatus::Updatable{};
      else
        status = DeviceStatus::Online{};
    }
    return;
  }
  const auto& p = *snapshot.progress;
  // A total of zero gives 0 rather than a division by zero; 50 of 200 bytes gives 25.
  const auto ratio = [&p] {
    return p.bytes_total == 0 ? 0.0 : static_cast<double>(p.bytes_written) / static_cast<double>(p.bytes_total) * 100.0;
  };
  switch (p.state) {
    case client::state::Connecting:
      status = DeviceStatus::Connecting{};
      break;
    case client::state::Writing:
      percent = ratio();
      status = DeviceStatus::Updating{percent};
      break;
    case client::state::Verifying:
      percent = ratio();
      status = DeviceStatus::Verifying{};
      break;
    // percent keeps its last value here; only Writing and Verifying recompute it.
    case client::state::Upgrading:
      status = DeviceStatus::Upgrading{};
      break;
    case client::state::Completed:
      status = DeviceStatus::Completed{};
      break;
    case client::state::Failed:
      status = DeviceStatus::Failed{};
      error = p.error;
      break;
    default:
      break;
  }
}

}  // namespace orv_maintain::model
