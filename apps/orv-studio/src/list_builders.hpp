#pragma once
// Small list builders that pages and handlers share. Each keeps the order of its input.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"

/// A line of plain text as a view shows it (default font and colour).
struct TextLine {
  std::string text;
  float size = 12;
  float line_height = 1.3f;
  bool operator==(const TextLine&) const = default;
};

/// One text of size 12 per line of the maintenance page's log.
std::vector<TextLine> maint_log_lines(const std::vector<std::string>& log);

/// Decimal texts of the ids ("5", "127"); callers join them with ",".
std::vector<std::string> node_id_texts(std::span<const std::uint8_t> ids);
/// The ids joined with "," (no spaces); "" for none.
std::string join_node_ids(std::span<const std::uint8_t> ids);

/// One mapping entry per (index, bit length) of the streaming RPDO: named and typed from the
/// dictionary's entry at sub-index 0, else "0x607A:00" and a type from the length (16, 32, else 8 bit).
/// The entry keeps the pair's bit length.
std::vector<data::PdoMappingEntry> stream_mapping_entries(const std::vector<data::OdEntry>& od,
                                                          std::span<const std::pair<std::uint16_t, std::uint8_t>> objects);

/// The root ids, in stack order, of the stacks whose root block exists and starts a run
/// (`is_run_root`, the "when Run clicked" hat). `stack_roots` is the workspace's ordered stack
/// list as root ids; `blocks` its map from id to block.
template <class Ids, class Blocks, class IsRunRoot>
std::vector<typename Blocks::key_type> run_scripts(const Ids& stack_roots, const Blocks& blocks, IsRunRoot is_run_root) {
  std::vector<typename Blocks::key_type> out;
  for (const auto& id : stack_roots) {
    const auto it = blocks.find(id);
    if (it != blocks.end() && is_run_root(it->second)) out.push_back(id);
  }
  return out;
}
