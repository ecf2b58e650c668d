#pragma once
// What a user interface sends to the maintenance worker (`Action`) and what comes back (`Event`),
// and the shared list the events wait in (`EventSink`).
//
//   handle.send(Action::WriteSetting{uuid, setting::kCanBaudrate, 500});
//   for (auto& e : handle.drain_events())
//     if (auto* log = e.get_if<Event::Log>()) show(log->text);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orv_maintain/model.hpp"

namespace orv_maintain::model {

/// Setting indexes of READ_SETTINGS / WRITE_SETTINGS.
namespace setting {
inline constexpr std::uint8_t kCanId = 0;
inline constexpr std::uint8_t kCanBaudrate = 1;
inline constexpr std::uint8_t kControlProtocol = 2;
}  // namespace setting

/// "0x" and eight upper-case hexadecimal digits, as every maintenance text shows a UUID.
std::string uuid_text(std::uint32_t uuid);

/// One request to the worker; carried out one at a time, in the order sent.
struct Action {
  struct Connect {
    std::string interface;                 ///< SocketCAN interface name
    std::optional<std::uint32_t> baudrate;  ///< kbit/s; not applied, the interface keeps its own rate
    bool operator==(const Connect&) const = default;
  };
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  struct RescanFirmware {
    bool operator==(const RescanFirmware&) const = default;
  };
  struct FetchRemote {
    bool operator==(const FetchRemote&) const = default;
  };
  struct Update {
    std::uint32_t uuid = 0;
    bool operator==(const Update&) const = default;
  };
  struct UpdateFile {
    std::uint32_t uuid = 0;
    std::filesystem::path path;  ///< a firmware package
    bool operator==(const UpdateFile&) const = default;
  };
  struct WriteSetting {
    std::uint32_t uuid = 0;
    std::uint8_t index = 0;  ///< setting::kCanId, kCanBaudrate or kControlProtocol
    std::uint32_t value = 0;
    bool operator==(const WriteSetting&) const = default;
  };
  struct SaveSettings {
    std::uint32_t uuid = 0;
    bool operator==(const SaveSettings&) const = default;
  };
  struct Jump {
    std::uint32_t uuid = 0;
    bool operator==(const Jump&) const = default;
  };
  struct FlashLed {
    std::uint32_t uuid = 0;
    bool operator==(const FlashLed&) const = default;
  };
  struct Refresh {
    bool operator==(const Refresh&) const = default;
  };
  struct RemoveDevice {
    std::uint32_t uuid = 0;
    bool operator==(const RemoveDevice&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  // Alternatives in tag order 0-12.
  using Kind = std::variant<Connect, Disconnect, RescanFirmware, FetchRemote, Update, UpdateFile, WriteSetting,
                            SaveSettings, Jump, FlashLed, Refresh, RemoveDevice, Shutdown>;
  Kind kind = Shutdown{};

  Action() = default;
  template <typename K>
    requires std::is_constructible_v<Kind, K> && (!std::is_same_v<std::remove_cvref_t<K>, Action>)
  Action(K k) : kind(std::move(k)) {}

  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  bool operator==(const Action&) const = default;
};

/// One report of the worker. Texts are finished (translated when the event was made).
struct Event {
  struct Connected {
    std::string interface;  ///< "gateway" for the gateway tunnel
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  struct Notice {
    std::string text;
    bool operator==(const Notice&) const = default;
  };
  struct DeviceAdded {
    DeviceSnapshot device;
    bool operator==(const DeviceAdded&) const = default;
  };
  struct DeviceUpdated {
    DeviceSnapshot device;
    bool operator==(const DeviceUpdated&) const = default;
  };
  struct DeviceRemoved {
    std::uint32_t uuid = 0;
    std::string reason;  ///< "offline" or "manual"
    bool operator==(const DeviceRemoved&) const = default;
  };
  struct DeviceProgress {
    DeviceSnapshot device;
    bool operator==(const DeviceProgress&) const = default;
  };
  struct UpdateFinished {
    bool ok = false;
    std::uint32_t uuid = 0;
    std::optional<std::string> error;
    bool operator==(const UpdateFinished&) const = default;
  };
  struct RefreshDone {
    std::uint64_t online = 0;
    std::uint64_t removed = 0;
    bool operator==(const RefreshDone&) const = default;
  };
  struct FirmwareStatus {
    std::uint64_t count = 0;
    std::string dir;
    bool operator==(const FirmwareStatus&) const = default;
  };
  struct Log {
    std::string text;
    bool operator==(const Log&) const = default;
  };

  // Alternatives in tag order 0-11.
  using Kind = std::variant<Connected, Disconnected, Error, Notice, DeviceAdded, DeviceUpdated, DeviceRemoved,
                            DeviceProgress, UpdateFinished, RefreshDone, FirmwareStatus, Log>;
  Kind kind = Log{};

  Event() = default;
  template <typename K>
    requires std::is_constructible_v<Kind, K> && (!std::is_same_v<std::remove_cvref_t<K>, Event>)
  Event(K k) : kind(std::move(k)) {}

  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  bool operator==(const Event&) const = default;
};

/// A shared, unbounded list of events behind one blocking mutex. Copies share the list; safe from
/// any thread. The worker and its tasks push; the user interface drains.
class EventSink {
 public:
  EventSink() : state_(std::make_shared<State>()) {}

  void push(Event event) const {
    std::lock_guard l(state_->m);
    state_->events.push_back(std::move(event));
  }
  /// Every queued event, oldest first; the list is left empty.
  std::vector<Event> drain() const {
    std::lock_guard l(state_->m);
    return std::exchange(state_->events, {});
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv_maintain::model
