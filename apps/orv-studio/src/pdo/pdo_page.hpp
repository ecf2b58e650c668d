#pragma once
// The RPDO/TPDO page as plain data: table columns and cell texts, the mapping editor's lines and
// candidates, and the payload-byte bar with its label fitting. No Qt here; pdo/pdo_page_view.cpp
// builds the widgets from these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "message.hpp"

namespace pdo {

// ---- table ---------------------------------------------------------------------------------

struct Column {
  const char* label;  ///< English text, and the cell's name; "\n" breaks the line
  const char* key;    ///< the shown text in the catalogue
  int width;
  std::optional<PdoField> field;  ///< none: the status cell
};
/// Status, COB ID, Trans Type, (TPDO: Inhibit Time), Event Timer, (TPDO: Sync Start Value).
std::vector<Column> table_columns(data::PdoKind kind);

/// The positions in `pdos` of the page's rows (its kind, in list order).
std::vector<std::size_t> page_rows(const std::vector<data::PdoConfig>& pdos, data::PdoKind kind);

/// "0x{:03X}" of the COB-ID, else the field's value in decimal.
std::string cell_text(const data::PdoConfig& pdo, PdoField field);
/// The field's current value.
std::uint32_t cell_value(const data::PdoConfig& pdo, PdoField field);

/// The row's fill role: selected, hovered or plain.
enum class RowFill : std::uint8_t { Plain, Hovered, Selected };
RowFill row_fill(std::size_t row, std::optional<std::size_t> selected, std::optional<std::size_t> hovered);

/// What the action bar shows and allows.
struct ActionBar {
  bool read_enabled = false;   ///< ready and no manual write runs
  bool write_enabled = false;  ///< as Read, and no manual read runs (the write would be refused)
  std::string read_label, write_label, hint;
};
ActionBar action_bar(data::PdoKind kind, bool ready, bool reading, std::uint32_t read_done, std::uint32_t read_total,
                     bool writing, std::uint32_t write_done, std::uint32_t write_total);

// ---- bytes and candidates --------------------------------------------------------------------

/// bit length ÷ 8, rounded down.
constexpr std::size_t entry_bytes(std::uint8_t bits) { return bits / 8; }
/// "B{s}" below 16 bits, else "B{s}-{s + bytes − 1}".
std::string byte_position(std::size_t start, std::uint8_t bits);

struct MappingCandidate {
  std::string label;      ///< "0x6040  Controlword · 16 bit · RW"
  std::size_t position = 0;  ///< into the dictionary entries
  bool operator==(const MappingCandidate&) const = default;
};
/// The entries that fit `budget` bytes of a PDO of `kind`: a mappable scalar type, outside
/// 0x1400–0x1BFF, written by the PDO (RPDO: rw, wo, rww) or read by it (TPDO: ro, rw, rwr).
std::vector<MappingCandidate> mapping_candidates(const std::vector<data::OdEntry>& entries, std::size_t budget,
                                                 data::PdoKind kind);
std::string candidate_label(const data::OdEntry& e);

// ---- byte bar ----------------------------------------------------------------------------------

/// Estimated width in pixels of `text` at 11 px.
double label_width(std::string_view text);
/// `text` when it fits `room`, else the longest prefix that fits room − 11, then "…".
std::string fit_label(std::string_view text, double room);

struct BarSegment {
  std::string label;
  std::optional<std::string> tooltip;
  std::size_t bytes = 0;  ///< fill portion
  bool free = false;
  bool operator==(const BarSegment&) const = default;
};
/// One segment per mapping entry and one for the free bytes, labelled to fit `width`.
std::vector<BarSegment> free_bytes_bar(const data::PdoConfig& pdo, double width);

// ---- mapping editor ----------------------------------------------------------------------------

struct EditorLine {
  std::string bytes;                          ///< "B0-1", "B2", "—"
  std::vector<MappingCandidate> candidates;   ///< empty: the plain text instead of a box
  std::string current;                        ///< the box's selection, or the plain text
};
struct MappingEditor {
  std::string title, info;
  std::vector<EditorLine> lines;  ///< one per mapping entry
  EditorLine add;                 ///< candidates empty: `pdo.no_mappable`
  std::string add_placeholder;
};
MappingEditor mapping_editor(const data::PdoConfig& pdo, const std::vector<data::OdEntry>& entries);

}  // namespace pdo
