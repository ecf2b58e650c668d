#pragma once
// Checks a block program before it may run: a script to run, each script bound to a valid,
// discovered, unshared node, and motion blocks that fit each other and the drive's dictionary.
// An error-level issue blocks Run; warnings only mark their blocks.
//
//   auto issues = scratch::editor::preflight(ws, od_entries, supported_modes, node_ids);

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/od.hpp"
#include "scratch/document/workspace.hpp"

namespace scratch::editor {

struct PreflightIssue {
  std::optional<document::BlockId> block;  ///< none for program-wide issues
  std::string_view key;                    ///< translation key "scratch.preflight.*"
  std::optional<std::uint16_t> object;     ///< the object index the issue concerns
  bool error = false;                      ///< blocks Run
  bool operator==(const PreflightIssue&) const = default;
};

/// The issues in the order the checks produce them. Pure; never fails.
std::vector<PreflightIssue> preflight(const document::Workspace& ws, std::span<const data::OdEntry> entries,
                                      std::optional<std::uint32_t> supported_modes,
                                      std::span<const std::uint8_t> known_nodes);

}  // namespace scratch::editor
