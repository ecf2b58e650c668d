#pragma once
// The EDS files found at start-up in the user's folder and the resource folder, sorted by file
// name, and the identity match that picks a node's EDS.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eds/model.hpp"
#include "eds/reader.hpp"

namespace eds {

struct EdsLibraryEntry {
  std::filesystem::path path;
  /// The file name with extension as UTF-8 (invalid bytes replaced).
  std::string file_name;
  EdsFile eds;
  /// Its product is never 0.
  EdsIdentity identity;
};

struct EdsLibrary {
  std::vector<EdsLibraryEntry> entries;

  /// The first entry, in library order, whose product equals the node's or is 0 in the file, and
  /// whose vendor equals the node's or is 0 on either side; a node's product 0 matches nothing.
  const EdsLibraryEntry* match_identity(std::uint32_t vendor, std::uint32_t product) const;
  /// The entry with that file name, nullptr when none.
  const EdsLibraryEntry* find_file(std::string_view file_name) const;
};

/// Builds the library from `orv_common::paths::eds_dir()` then `resource_dir()`; warnings on stderr.
EdsLibrary load_eds_library();
/// The same from explicit folders (either may be absent); warnings go to `warnings`.
EdsLibrary load_eds_library(const std::optional<std::filesystem::path>& user_dir,
                            const std::optional<std::filesystem::path>& resource_dir, std::ostream& warnings);

/// Admits the *.eds files (any letter case) of one folder not already in `seen`, in path order.
/// A name joins `seen` before its file is read, so a broken file still shadows later folders.
/// One warning line for each file skipped and each file taken in part (what it lacks).
void scan_eds_library(const std::filesystem::path& folder, std::set<std::string>& seen,
                      std::vector<EdsLibraryEntry>& entries, std::ostream& warnings);

}  // namespace eds
