/*
 * Maps the command, page and field enums to fixed strings, and builds the ids of the PDO and OD
 * input widgets from a position.
 */
#include "message.hpp"

#include <fmt/format.h>

std::string_view display_name(NmtCommand c) {
  switch (c) {
    case NmtCommand::Start: return "Start";
    case NmtCommand::Stop: return "Stop";
    case NmtCommand::EnterPreOp: return "Pre-Op";
    case NmtCommand::ResetComm: return "Reset Comm";
    case NmtCommand::ResetNode: return "Reset Node";
  }
  // Reached only by a value that is no enumerator, such as one cast from a raw byte.
  return "";
}

std::string_view label(DrivePage p) {
  switch (p) {
    case DrivePage::Rpdo: return "RPDO";
    case DrivePage::Tpdo: return "TPDO";
    case DrivePage::Calib: return "CALIB";
    case DrivePage::Scope: return "SCOPE";
  }
  return "";
}

std::string_view widget_name(PdoField f) {
  switch (f) {
    case PdoField::CobId: return "cobid";
    case PdoField::Trans: return "trans";
    case PdoField::Inhibit: return "inhibit";
    case PdoField::Event: return "event";
    case PdoField::Sync: return "sync";
  }
  return "";
}

// Position 2 with Inhibit gives "pdo-edit-2-inhibit", so the id follows the position in the list,
// not the PDO's number.
std::string pdo_cell_widget_id(std::size_t pdo, PdoField f) { return fmt::format("pdo-edit-{}-{}", pdo, widget_name(f)); }

std::string value_editor_widget_id(std::size_t row) { return fmt::format("sdo-edit-{}", row); }
