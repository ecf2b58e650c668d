/*
 * Maps each drive command to its controlword, to a fixed English tag and to a translated label,
 * through three separate switches that must each gain a case when a command is added.
 */
#include "drive/cia402.hpp"

#include "orv_common/i18n.hpp"

namespace drive {

std::uint16_t controlword(Cia402Command c) {
  switch (c) {
    case Cia402Command::Shutdown: return 0x0006;
    case Cia402Command::SwitchOn: return 0x0007;
    case Cia402Command::DisableVoltage: return 0x0000;
    case Cia402Command::QuickStop: return 0x0002;
    // Same word as SwitchOn: the drive's present state decides the transition. From operation
    // enabled (0x000F), clearing bit 3 gives 0x0007 and ends operation.
    case Cia402Command::DisableOperation: return 0x0007;
    case Cia402Command::EnableOperation: return 0x000F;
    // Bit 7 acts on its rising edge, so a repeated reset needs a word with the bit clear in
    // between.
    case Cia402Command::FaultReset: return 0x0080;
  }
  // Reached only by a value outside the enum; the result equals the DisableVoltage word.
  return 0;
}

std::string_view display_name(Cia402Command c) {
  switch (c) {
    case Cia402Command::Shutdown: return "Shut Down";
    case Cia402Command::SwitchOn: return "Switch On";
    case Cia402Command::DisableVoltage: return "Disable Voltage";
    case Cia402Command::QuickStop: return "Quick Stop";
    case Cia402Command::DisableOperation: return "Disable Op";
    case Cia402Command::EnableOperation: return "Enable Op";
    case Cia402Command::FaultReset: return "Fault Reset";
  }
  return "";
}

std::string command_label(Cia402Command c) {
  switch (c) {
    case Cia402Command::Shutdown: return tr("sidebar.cmd.shutdown");
    case Cia402Command::SwitchOn: return tr("sidebar.cmd.switch_on");
    case Cia402Command::DisableVoltage: return tr("sidebar.cmd.disable_voltage");
    case Cia402Command::QuickStop: return tr("sidebar.cmd.quick_stop");
    case Cia402Command::DisableOperation: return tr("sidebar.cmd.disable_operation");
    case Cia402Command::EnableOperation: return tr("sidebar.cmd.enable_operation");
    case Cia402Command::FaultReset: return tr("sidebar.cmd.fault_reset");
  }
  return "";
}

}  // namespace drive
