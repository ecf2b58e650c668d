#pragma once
// The machine-readable output of orv-maintain-cli under --json: one object per result, and one
// event object per line (NDJSON) for monitor and update. Member order is part of the format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv_maintain/model.hpp"

namespace orv_maintain_cli::json {

using Json = nlohmann::ordered_json;

/// Compact text without a line feed; invalid UTF-8 from a device is replaced, never thrown on.
std::string compact(const Json& j);
/// Two-space indented text without a line feed.
std::string pretty(const Json& j);

struct InterfacesOutput {
  std::vector<std::string> interfaces;
  Json to_json() const;
};

struct FirmwareJson {
  std::uint32_t product = 0;
  std::string version;
  std::uint64_t size = 0;
  std::string path;  ///< "" for a device's available firmware
  Json to_json() const;
};

struct FirmwareListOutput {
  std::string firmware_dir;
  std::vector<FirmwareJson> firmwares;
  Json to_json() const;
};

struct FirmwareFetchOutput {
  std::string manifest_url;
  std::uint64_t downloaded = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> failed;  ///< "address: failure"
  Json to_json() const;
};

/// "connecting" … "failed".
const char* status_name(const orv_maintain::model::DeviceStatus& status);
/// "disconnected" … "error" by upgrade state number; "unknown" past 8.
const char* state_name(std::uint8_t state);

struct DeviceJson {
  std::uint32_t uuid = 0;
  std::optional<std::uint8_t> node_id;
  std::uint16_t product_id = 0;
  std::string version;
  std::optional<std::uint32_t> can_id;
  std::optional<std::uint32_t> can_baudrate;
  std::optional<std::uint32_t> control_protocol;
  std::optional<FirmwareJson> available_firmware;  ///< omitted when absent
  std::string status;

  static DeviceJson from_ui(const orv_maintain::model::DeviceUi& row);
  Json to_json() const;
};

struct ScanOutput {
  std::string interface;
  std::string firmware_dir;
  std::uint64_t firmware_count = 0;
  std::vector<DeviceJson> devices;
  Json to_json() const;
};

struct ResultOutput {
  std::optional<std::uint32_t> uuid;
  bool ok = false;
  std::optional<std::vector<std::string>> written;
  std::optional<std::string> error;
  Json to_json() const;
};

struct SettingsOutput {
  std::uint32_t uuid = 0;
  std::optional<std::uint32_t> can_id;
  std::optional<std::uint32_t> can_baudrate;
  std::optional<std::uint32_t> control_protocol;
  Json to_json() const;
};

struct UpdateSummary {
  bool ok = false;
  std::uint64_t updated = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> error;
  Json to_json() const;
};

struct ErrorOutput {
  std::string error;
  Json to_json() const;
};

/// One NDJSON event line; every member but `event` is omitted when absent.
struct NdEvent {
  std::string event;
  std::optional<std::uint32_t> uuid;
  std::optional<std::string> state;
  std::optional<double> percent;
  std::optional<bool> ok;
  std::optional<std::string> error;
  std::optional<std::string> message;

  static NdEvent log(std::string message);
  static NdEvent device_added(std::uint32_t uuid);
  static NdEvent device_updated(std::uint32_t uuid);
  static NdEvent device_removed(std::uint32_t uuid, std::string reason);
  static NdEvent progress(std::uint32_t uuid, std::uint8_t state, double percent, std::optional<std::string> error);
  static NdEvent update_done(std::uint32_t uuid, bool ok, std::optional<std::string> error);
  Json to_json() const;
};

}  // namespace orv_maintain_cli::json
