#pragma once
// The drive-maintenance page's message, carried by Message::Maint: a kind byte, an 8-bit argument,
// a 32-bit UUID and a 32-bit value. Light on purpose: message.hpp includes this, never the page.

#include <cstdint>

namespace maint {

struct MaintMessage {
  enum class Kind : std::uint8_t {
    Update = 0,       ///< uuid
    Refresh = 1,
    SetNodeId = 2,    ///< uuid, value = node ID
    SetBaudrate = 3,  ///< uuid, value = bit rate in kbit/s
    SetProtocol = 4,  ///< uuid, arg = protocol code
    Save = 5,         ///< uuid
    Jump = 6,         ///< uuid
    FlashLed = 7,     ///< uuid
    Select = 8,       ///< uuid
    Hover = 9,        ///< uuid, arg = 1 on, 0 off
    UpdateAll = 10,
    FetchRemote = 11,
  };
  Kind kind = Kind::Refresh;
  std::uint8_t arg = 0;
  std::uint32_t uuid = 0;
  std::uint32_t value = 0;

  static constexpr MaintMessage update(std::uint32_t uuid) { return {Kind::Update, 0, uuid, 0}; }
  static constexpr MaintMessage refresh() { return {Kind::Refresh, 0, 0, 0}; }
  static constexpr MaintMessage set_node_id(std::uint32_t uuid, std::uint32_t id) { return {Kind::SetNodeId, 0, uuid, id}; }
  static constexpr MaintMessage set_baudrate(std::uint32_t uuid, std::uint32_t kbps) {
    return {Kind::SetBaudrate, 0, uuid, kbps};
  }
  static constexpr MaintMessage set_protocol(std::uint32_t uuid, std::uint8_t code) {
    return {Kind::SetProtocol, code, uuid, 0};
  }
  static constexpr MaintMessage save(std::uint32_t uuid) { return {Kind::Save, 0, uuid, 0}; }
  static constexpr MaintMessage jump(std::uint32_t uuid) { return {Kind::Jump, 0, uuid, 0}; }
  static constexpr MaintMessage flash_led(std::uint32_t uuid) { return {Kind::FlashLed, 0, uuid, 0}; }
  static constexpr MaintMessage select(std::uint32_t uuid) { return {Kind::Select, 0, uuid, 0}; }
  static constexpr MaintMessage hover(std::uint32_t uuid, bool on) { return {Kind::Hover, on ? std::uint8_t{1} : std::uint8_t{0}, uuid, 0}; }
  static constexpr MaintMessage update_all() { return {Kind::UpdateAll, 0, 0, 0}; }
  static constexpr MaintMessage fetch_remote() { return {Kind::FetchRemote, 0, 0, 0}; }

  bool operator==(const MaintMessage&) const = default;
};

}  // namespace maint
