/*
 * Supplies a fixed dictionary and node list and finds entries by address. Every sample entry is
 * built through one helper, which derives its area from its index, so the table never states it.
 * Lookup is a plain front-to-back scan that relies on neither sorting nor unique addresses, since
 * the sample table has neither. Both sample functions build a new vector on each call, so callers
 * own what they get and share no state.
 */
#include "data/od.hpp"

namespace data {

namespace {

// Builds one table entry from its columns. The three texts become std::string, so none may be
// null; a missing unit is "". The default is stored exactly as written, neither parsed nor checked
// against the type, so a mistyped number would show up only where the text is used.
OdEntry row(std::uint16_t index, std::uint8_t sub, const char* name, const char* def, const char* unit, DataType type,
            AccessType access, bool pdo) {
  // Designated initializers must follow the declaration order of OdEntry, which differs from the
  // parameter order here; moving a field there means moving it here. The category comes from the
  // index: 0x1017 gives Communication, 0x6040 DriveProfile and 0x2010 Manufacturer. A sample entry
  // carries no separate object name.
  return OdEntry{
      .name = name,
      .default_value = def,
      .unit = unit,
      .object_name = std::nullopt,
      .index = index,
      .sub_index = sub,
      .pdo_mappable = pdo,
      .category = category_of(index),
      .access = access,
      .data_type = type,
  };
}

}  // namespace

// The result points into the caller's vector. It dangles once that vector is destroyed or
// reallocated, so do not pass a temporary such as the result of builtin_sample_od() and keep the
// pointer.
const OdEntry* find_entry(const std::vector<OdEntry>& entries, std::uint16_t index, std::uint8_t sub_index) {
  for (const OdEntry& e : entries) {
    // Both parts must match, as sub-indexes of one object can differ in type: in the sample table
    // 0x1010:00 is UNSIGNED8 while 0x1010:01 is UNSIGNED32. Returning at once is what makes the
    // first of several duplicates win.
    if (e.index == index && e.sub_index == sub_index) return &e;
  }
  // Reached for an empty vector too, and for an object that has only other sub-indexes: the sample
  // table holds 0x60C2:01 but no 0x60C2:00.
  return nullptr;
}

// For editing an entry in place, for instance its value text. With duplicates only the first is
// reached; later ones keep their old contents. The lifetime rule of the const overload applies
// here as well.
OdEntry* find_entry(std::vector<OdEntry>& entries, std::uint16_t index, std::uint8_t sub_index) {
  // The cast to a const vector selects the other overload; without it this function would call
  // itself without end. Removing const from the result is allowed because the caller's vector is
  // not const.
  return const_cast<OdEntry*>(find_entry(static_cast<const std::vector<OdEntry>&>(entries), index, sub_index));
}

// The duplicated 0x1017 and 0x1018 rows and the text defaults of 0x2000–0x2002 are part of the data:
// lookups take the first match, and the dictionary view shows every row.
std::vector<OdEntry> builtin_sample_od() {
  // Row order decides what a lookup sees. For 0x1017:00 find_entry gives the earlier "0", not the
  // later "1000", and for 0x1018:01 it gives "0x00000000", not "0x00000BEE"; sorting or moving
  // rows could change these answers. New rows go through row(), whose last argument says whether
  // the object may be mapped into a PDO: it is false for all rows in the 0x1000 area and true for
  // all in the 0x6000 area.
  return {
      row(0x1000, 0x00, "Device type", "0x00010192", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1001, 0x00, "Error register", "0x00", "", DataType::UNSIGNED8, AccessType::Ro, false),
      row(0x1003, 0x00, "Pre-defined error field", "0", "", DataType::UNSIGNED8, AccessType::Const, false),
      row(0x1005, 0x00, "SYNC COB ID", "0x00000080", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1006, 0x00, "Communication cycle period", "0", "us", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1007, 0x00, "Sync window length", "0", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1008, 0x00, "Manufacturer device name", "QLX63_V1", "", DataType::VISIBLE_STRING, AccessType::Const, false),
      row(0x1009, 0x00, "Manufacturer hardware version", "V0.0", "", DataType::VISIBLE_STRING, AccessType::Ro, false),
      row(0x100A, 0x00, "Manufacturer software version", "V1.0", "", DataType::VISIBLE_STRING, AccessType::Ro, false),
      row(0x100C, 0x00, "Guard time", "0", "ms", DataType::UNSIGNED16, AccessType::Rw, false),
      row(0x100D, 0x00, "Life time factor", "0", "", DataType::UNSIGNED8, AccessType::Rw, false),
      row(0x1010, 0x00, "Store parameters", "0", "", DataType::UNSIGNED8, AccessType::Ro, false),
      row(0x1011, 0x00, "Restore default parameters", "0", "", DataType::UNSIGNED8, AccessType::Ro, false),
      row(0x1012, 0x00, "Copy parameters", "0", "", DataType::UNSIGNED8, AccessType::Ro, false),
      row(0x1014, 0x00, "Emergency COB ID", "0x00000081", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1015, 0x00, "Inhibit time EMCY", "0", "ms", DataType::UNSIGNED16, AccessType::Ro, false),
      row(0x1016, 0x00, "Consumer heartbeat time", "0x00000000", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1017, 0x00, "Producer heartbeat time", "0", "ms", DataType::UNSIGNED16, AccessType::Rw, false),
      row(0x1018, 0x00, "Identity object (sub-index count)", "4", "", DataType::UNSIGNED8, AccessType::Const, false),
      row(0x1018, 0x01, "Vendor ID", "0x00000000", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1018, 0x02, "Product code", "0x00000000", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1018, 0x03, "Revision number", "0x00000000", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1018, 0x04, "Serial number", "0x00000001", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1010, 0x01, "Store parameters", "0x00000000", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1010, 0x04, "Save as factory defaults", "0x00000000", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1011, 0x01, "Restore defaults", "0x00000000", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1011, 0x04, "Restore factory defaults", "0x00000000", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1016, 0x01, "Consumer heartbeat", "0x00017D00", "", DataType::UNSIGNED32, AccessType::Rw, false),
      row(0x1017, 0x00, "Producer heartbeat", "1000", "ms", DataType::UNSIGNED16, AccessType::Rw, false),
      row(0x1018, 0x00, "Identity object (sub-index count)", "4", "", DataType::UNSIGNED8, AccessType::Const, false),
      row(0x1018, 0x01, "Vendor ID", "0x00000BEE", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1018, 0x02, "Product code", "0x00402B00", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1018, 0x03, "Revision", "0x00010003", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x1018, 0x04, "Serial number", "0x20240731", "", DataType::UNSIGNED32, AccessType::Ro, false),
      row(0x6040, 0x00, "Controlword", "0x000F", "", DataType::UNSIGNED16, AccessType::Rww, true),
      row(0x6041, 0x00, "Statusword", "0x0637", "", DataType::UNSIGNED16, AccessType::Ro, true),
      row(0x6060, 0x00, "Modes of operation", "3", "", DataType::INTEGER8, AccessType::Rw, true),
      row(0x6061, 0x00, "Mode display", "3", "", DataType::INTEGER8, AccessType::Ro, true),
      row(0x6064, 0x00, "Position actual", "125430", "incr", DataType::INTEGER32, AccessType::Ro, true),
      row(0x606C, 0x00, "Velocity actual", "1820", "rpm", DataType::INTEGER32, AccessType::Ro, true),
      row(0x6071, 0x00, "Target torque", "0", "0.01 N·m", DataType::INTEGER16, AccessType::Rw, true),
      row(0x6072, 0x00, "Max torque", "300", "0.01 N·m", DataType::UNSIGNED16, AccessType::Rw, true),
      row(0x6077, 0x00, "Torque actual", "41", "0.01 N·m", DataType::INTEGER16, AccessType::Ro, true),
      row(0x6078, 0x00, "Current actual", "1284", "mA", DataType::UNSIGNED16, AccessType::Ro, true),
      row(0x607A, 0x00, "Target position", "200000", "incr", DataType::INTEGER32, AccessType::Rw, true),
      row(0x607F, 0x00, "Max profile vel.", "6000", "rpm", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6080, 0x00, "Max motor speed", "6000", "rpm", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6081, 0x00, "Profile velocity", "3000", "rpm", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6082, 0x00, "End velocity", "0", "rpm", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6083, 0x00, "Profile accel.", "50000", "rpm/s", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6084, 0x00, "Profile decel.", "50000", "rpm/s", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6085, 0x00, "Quick stop decel.", "100000", "rpm/s", DataType::UNSIGNED32, AccessType::Rw, true),
      row(0x6098, 0x00, "Homing method", "37", "", DataType::INTEGER8, AccessType::Rw, true),
      row(0x60C2, 0x01, "Sampling period", "1", "ms", DataType::UNSIGNED8, AccessType::Rw, true),
      row(0x60F4, 0x00, "Following err", "12", "incr", DataType::INTEGER32, AccessType::Ro, true),
      row(0x60FF, 0x00, "Target velocity", "2000", "rpm", DataType::INTEGER32, AccessType::Rww, true),
      row(0x6502, 0x00, "Supported modes", "0x0000007F", "", DataType::UNSIGNED32, AccessType::Ro, true),
      row(0x2000, 0x00, "Device name", "MOTX-402B", "", DataType::UNSIGNED8, AccessType::Const, false),
      row(0x2001, 0x00, "Firmware version", "1.2.3", "", DataType::UNSIGNED32, AccessType::Ro, true),
      row(0x2002, 0x00, "Hardware version", "Rev.B", "", DataType::UNSIGNED32, AccessType::Ro, true),
      row(0x2010, 0x00, "Motor poles", "5", "", DataType::UNSIGNED16, AccessType::Rw, true),
      row(0x2011, 0x00, "Encoder res.", "10000", "p/rev", DataType::UNSIGNED32, AccessType::Rw, true),
  };
}

// The node IDs are distinct, so each can serve as a key. The states differ on purpose of display:
// nodes 1 and 2 are Operational, node 3 is PreOperational, and node 4 is Stopped and the only one
// with a non-zero last_emcy. As in row(), the initializers must keep the field order of the
// struct, here NodeInfo.
std::vector<NodeInfo> sample_devices() {
  return {
      {.name = "X-axis servo", .model = "MOTX-402B", .last_emcy = 0, .state = NodeState::Operational, .node_id = 1},
      {.name = "Y-axis servo", .model = "MOTX-402B", .last_emcy = 0, .state = NodeState::Operational, .node_id = 2},
      {.name = "Z-axis servo", .model = "MOTX-402B", .last_emcy = 0, .state = NodeState::PreOperational, .node_id = 3},
      {.name = "Spindle", .model = "MOTX-402C", .last_emcy = 0x3110, .state = NodeState::Stopped, .node_id = 4},
  };
}

}  // namespace data
