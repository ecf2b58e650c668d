/*
 * Builds the texts and mapping entries that pages and handlers show. join_node_ids() goes through
 * node_id_texts(), so single and joined ids are written alike.
 */
#include "list_builders.hpp"

#include <fmt/format.h>

std::vector<TextLine> maint_log_lines(const std::vector<std::string>& log) {
  std::vector<TextLine> out;
  out.reserve(log.size());
  for (const auto& line : log) out.push_back({line});
  return out;
}

std::vector<std::string> node_id_texts(std::span<const std::uint8_t> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // to_string() takes the byte as a number, so 65 becomes "65" and not "A".
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

std::string join_node_ids(std::span<const std::uint8_t> ids) {
  std::string out;
  for (const auto& t : node_id_texts(ids)) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

std::vector<data::PdoMappingEntry> stream_mapping_entries(const std::vector<data::OdEntry>& od,
                                                          std::span<const std::pair<std::uint16_t, std::uint8_t>> objects) {
  std::vector<data::PdoMappingEntry> out;
  out.reserve(objects.size());
  for (const auto& [index, bits] : objects) {
    // Starts as the fallback; a dictionary hit replaces name and type but not the bit length.
    // Without a hit, 0x6040 with 16 bits becomes "0x6040:00" as UNSIGNED16, and a length other
    // than 16 or 32 stays UNSIGNED8.
    data::PdoMappingEntry e{fmt::format("0x{:04X}:00", index), index, 0, data::DataType::UNSIGNED8, bits};
    if (const auto* found = data::find_entry(od, index, 0)) {
      e.name = found->name;
      e.data_type = found->data_type;
    } else if (bits == 16) {
      e.data_type = data::DataType::UNSIGNED16;
    } else if (bits == 32) {
      e.data_type = data::DataType::UNSIGNED32;
    }
    out.push_back(std::move(e));
  }
  return out;
}
