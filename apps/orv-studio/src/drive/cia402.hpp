#pragma once
// CiA-402 drive commands and the drive state decoded from a statusword, shared by the drive
// panel and the block-program interpreter.

#include <cstdint>
#include <string>
#include <string_view>

namespace drive {

/// The drive panel's command index; the controlword is `controlword(c)`.
enum class Cia402Command : std::uint8_t {
  Shutdown, SwitchOn, DisableVoltage, QuickStop, DisableOperation, EnableOperation, FaultReset,
};
std::uint16_t controlword(Cia402Command c);
/// "Shut Down", "Switch On", "Disable Voltage", "Quick Stop", "Disable Op", "Enable Op", "Fault Reset".
/// The log tag; the button and the status line show `command_label`.
std::string_view display_name(Cia402Command c);
/// The command's label in the current language ("Shut Down" in English).
std::string command_label(Cia402Command c);

/// The drive state. NoFeedback is for callers that have no statusword of the node; the decoder
/// never returns it.
enum class Cia402State : std::uint8_t {
  NotReadyToSwitchOn = 0,
  SwitchOnDisabled = 1,
  ReadyToSwitchOn = 2,
  SwitchedOn = 3,
  OperationEnabled = 4,
  QuickStopActive = 5,
  FaultReactionActive = 6,
  Fault = 7,
  Unknown = 8,
  NoFeedback = 9,
};

/// The state coded in a statusword, with the CiA-402 masks: 0x4F for not ready to switch on,
/// switch on disabled, fault reaction active and fault (bit 5 is free there), 0x6F for the rest.
constexpr Cia402State decode_statusword(std::uint16_t sw) {
  switch (sw & 0x4F) {
    case 0x00: return Cia402State::NotReadyToSwitchOn;
    case 0x40: return Cia402State::SwitchOnDisabled;
    case 0x0F: return Cia402State::FaultReactionActive;
    case 0x08: return Cia402State::Fault;
    default: break;
  }
  switch (sw & 0x6F) {
    case 0x21: return Cia402State::ReadyToSwitchOn;
    case 0x23: return Cia402State::SwitchedOn;
    case 0x27: return Cia402State::OperationEnabled;
    case 0x07: return Cia402State::QuickStopActive;
    default: break;
  }
  return Cia402State::Unknown;
}

/// Fault or fault reaction active: the drive follows no enable word until a fault reset.
constexpr bool is_fault_state(std::uint16_t sw) {
  const auto s = decode_statusword(sw);
  return s == Cia402State::Fault || s == Cia402State::FaultReactionActive;
}

}  // namespace drive
