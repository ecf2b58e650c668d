#pragma once
// What the user interfaces show of a device: the snapshot the worker sends and the row built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "orv_maintain/client_progress.hpp"
#include "orv_maintain/firmware.hpp"

namespace orv_maintain::model {

/// A copy of one device record of the device manager.
struct DeviceSnapshot {
  std::uint32_t uuid = 0;
  std::optional<std::uint8_t> node_id;
  std::uint16_t product_id = 0;
  std::uint32_t version = 0;  // major in bits 8-15, minor in bits 0-7
  std::optional<client::DeviceInfo> info;
  std::optional<std::uint32_t> can_id;
  std::optional<std::uint32_t> can_baudrate;
  std::optional<std::uint32_t> protocol;
  std::optional<firmware::FirmwareInfo> available_firmware;
  std::optional<client::IAPClientProgress> progress;

  bool operator==(const DeviceSnapshot&) const = default;
};

struct DeviceStatus {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Online {
    bool operator==(const Online&) const = default;
  };
  struct Updatable {
    bool operator==(const Updatable&) const = default;
  };
  struct UpToDate {
    bool operator==(const UpToDate&) const = default;
  };
  struct Updating {
    double percent = 0;
    bool operator==(const Updating&) const = default;
  };
  struct Verifying {
    bool operator==(const Verifying&) const = default;
  };
  struct Upgrading {
    bool operator==(const Upgrading&) const = default;
  };
  struct Completed {
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };

  // Alternatives in tag order 0-8.
  using Kind = std::variant<Connecting, Online, Updatable, UpToDate, Updating, Verifying, Upgrading, Completed, Failed>;
  Kind kind = Online{};

  DeviceStatus() = default;
  template <typename K>
    requires std::is_constructible_v<Kind, K>
  DeviceStatus(K k) : kind(std::move(k)) {}

  /// 0 connecting … 8 failed.
  std::size_t tag() const { return kind.index(); }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  bool operator==(const DeviceStatus&) const = default;
};

/// One row of a device list, keyed by UUID.
struct DeviceUi {
  DeviceStatus status;
  std::uint32_t uuid = 0;
  std::optional<std::uint8_t> node_id;
  std::uint16_t product_id = 0;
  std::string version_text;
  std::optional<std::uint32_t> can_id;
  std::optional<std::uint32_t> can_baudrate;
  std::optional<std::uint32_t> protocol;
  std::optional<firmware::FirmwareInfo> available_firmware;
  double percent = 0;
  std::optional<std::string> error;

  static DeviceUi from_snapshot(const DeviceSnapshot& snapshot);
  /// Refreshes the row from a later snapshot of the same device; status, percent and error follow
  /// the snapshot's progress (completed and failed stay without one).
  void update_from(const DeviceSnapshot& snapshot);
  void apply_progress(const DeviceSnapshot& snapshot);

  /// "major.minor" of the info record's firmware version when there is one, else of `version`.
  static std::string version_text_of(const DeviceSnapshot& snapshot);

  bool operator==(const DeviceUi&) const = default;
};

}  // namespace orv_maintain::model
